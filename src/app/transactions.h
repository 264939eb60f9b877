#pragma once
// The transactions pages under "/transactions/": the list of the current address's latest
// transactions, sending (form, confirmation with the fee, PIN, signed submission), the same
// flow in a pop-up window fed by a form or a payment URL, and the receive page with its
// payment URL and QR code.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "modules/basehandlers.h"

namespace qv::app {

// Helpers shared by the page handlers that take a command text ("send", "load/global").

// The text split at every separator; an empty text gives one empty piece.
std::vector<std::string> split(std::string_view text, char separator);
std::string join(const std::vector<std::string>& pieces, char separator);
// The command text split at every "/": the operation's name first, then its path pieces.
std::vector<std::string> command_pieces(const std::vector<std::string>& args);
// A translated text with its first "{}" filled in.
std::string fill(std::string text, std::string_view value);
// A decimal number as a form or query sends it (blanks around it allowed); nullopt for
// anything else, infinities and NaN included.
std::optional<double> parse_amount(std::string_view text);

class TransactionsHandler : public BaseHandler {
public:
    using BaseHandler::BaseHandler;
    void get(const std::vector<std::string>& args) override;
    void post(const std::vector<std::string>& args) override;

private:
    struct Operation;
    static const Operation* find_operation(const std::string& name);
    void dispatch(const std::vector<std::string>& args);

    void list();
    void send();
    void send_pop();
    void confirm();
    void confirmpop();
    void receive();

    // The checks that come before anything is sent or shown: an address is selected and
    // the wallet is unlocked. False when a message was shown instead.
    bool wallet_ready(bool pop);
    // False (and a message shown in the pop-up) when the recipient is no address of any scheme.
    bool recipient_valid(const std::string& recipient);
    // False (and a message shown) when the recipient refuses a transaction without data.
    bool message_given(const std::string& recipient, const std::string& data, bool pop);
    // False (and the pop-up message shown) when PIN protection is on and the token differs.
    bool pin_matches();
    // The transaction the confirm operations submit, read from the request.
    struct Submission {
        std::string recipient;
        double amount = 0;
        std::string operation;
        std::string data;
    };
    Submission read_submission() const;
    // Renders a confirmation step with the fee of the transaction it shows.
    void render_confirmation(const std::string& name, const std::string& operation, const std::string& data);
};

}  // namespace qv::app
