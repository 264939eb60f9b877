#include "app/messages_tools.h"

#include <spdlog/spdlog.h>

#include "app/application.h"
#include "client/client.h"
#include "client/multiwallet.h"
#include "common/errors.h"
#include "web/http.h"
#include "web/template.h"

namespace qv::app {
using nlohmann::ordered_json;

namespace {

// The operation named by the command text: its first piece, or the default when empty.
std::string operation_name(const std::vector<std::string>& args, const std::string& fallback) {
    const std::string text = args.empty() ? "" : args[0];
    const std::string name = text.substr(0, text.find('/'));
    return name.empty() ? fallback : name;
}

// A translated text with its "{}" filled in.
std::string fill(std::string text, const std::string& value) {
    if (const auto at = text.find("{}"); at != std::string::npos) text.replace(at, 2, value);
    return text;
}

// The message as the sentence quotes it: its first 50 characters (not bytes), and
// "[...]" when it is longer.
std::string quoted_message(const std::string& text) {
    constexpr std::size_t kShown = 50;
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // inside a UTF-8 sequence
        if (characters++ == kShown) return text.substr(0, i) + "[...]";
    }
    return text;
}

}  // namespace

// --- shared by the messages and tools pages ---

bool MessagePopHandler::encryption_input_complete(const std::string& data, const std::string& recipient) {
    if (data.empty()) {
        refuse("", tr("Message is empty"), "warning");
        return false;
    }
    if (recipient.empty()) {
        refuse("", tr("Recipient is empty"), "warning");
        return false;
    }
    return true;
}

void MessagePopHandler::show_result(const std::string& sentence, const std::string& what, const std::string& data) {
    render("messages_pop.html", {{"title", app().page_title},
                                 {"message", sentence},
                                 {"color", "success"},
                                 {"what", what},
                                 {"data", data}});
}

void MessagePopHandler::refuse(const std::string& title, const std::string& message, const std::string& type) {
    message_pop(title.empty() ? tr("Error:") : tr("Error:") + " " + title, message, type);
}

// --- messages ---

void MessagesHandler::get(const std::vector<std::string>& args) { run(args, "index"); }

void MessagesHandler::post(const std::vector<std::string>& args) { run(args, "sign"); }

void MessagesHandler::run(const std::vector<std::string>& args, const std::string& fallback) {
    try {
        dispatch(operation_name(args, fallback));
    } catch (const std::exception& e) {
        app().app_log()->error("Unhandled /messages/ {} error: {}", method(), e.what());
        refuse("", tr("Unexpected error while processing the message request.") + " " + web::escape(e.what()),
               "danger");
    }
}

void MessagesHandler::dispatch(const std::string& name) {
    if (name == "index") return render("messages.html");
    if (name == "sign_pop") return write_protected([this] { sign_pop(); });
    if (name == "decrypt_pop") return write_protected([this] { decrypt_pop(); });
    if (name == "encrypt_pop") return write_protected([this] { encrypt_pop(); });
    throw ValueError(fill(tr("Unknown operation '{}'"), name));
}

bool MessagesHandler::key_usable(const std::string& token) {
    WalletBase* wallet = quarvel().active_wallet();
    // the info map keeps the selected address while the wallet is locked, so a locked
    // wallet is reported as locked
    const ordered_json info = wallet ? wallet->info() : ordered_json::object();
    const ordered_json address = info.contains("address") ? info["address"] : ordered_json();
    if (!address.is_string() || address.get<std::string>().empty()) {
        refuse(tr("No Wallet"), tr("Load your wallet first"), "danger");
        return false;
    }
    // a legacy single-key wallet has no lock and no spend protection
    const auto* multi = dynamic_cast<const QuarvelMultiWallet*>(wallet);
    if (multi && multi->locked()) {
        refuse(tr("Encrypted wallet"), tr("You have to unlock your wallet first"), "danger");
        return false;
    }
    const ordered_json spend = info.contains("spend") ? info["spend"] : ordered_json();
    if (spend.is_object() && spend.value("type", ordered_json()) == "PIN") {
        const ordered_json pin = spend.value("value", ordered_json());
        if (!pin.is_string() || !web::constant_time_equals(token, pin.get<std::string>())) {
            refuse(tr("Spend protection"), tr("Invalid PIN Number"), "warning");
            return false;
        }
    }
    return true;
}

void MessagesHandler::sign_pop() {
    const std::string data = get_argument("data", "");
    const std::string token = get_argument("token", "");
    app().page_title = tr("Sign message");
    if (!key_usable(token)) return;
    std::optional<std::string> signature;
    try {
        signature = quarvel().sign(data);
    } catch (const std::exception& e) {
        return refuse("", tr("Could not sign the message.") + " " + web::escape(e.what()), "danger");
    }
    // an RSA signature that failed its own check
    if (!signature) return refuse("", tr("Could not sign the message."), "danger");
    show_result(fill(tr("Your message '{}' has been signed."), web::escape(quoted_message(data))), tr("Signature"),
                *signature);
}

void MessagesHandler::decrypt_pop() {
    const std::string data = get_argument("data", "");
    const std::string token = get_argument("token", "");
    app().page_title = tr("Decrypt message");
    if (!key_usable(token)) return;
    std::string plain;
    try {
        plain = quarvel().decrypt(data);
    } catch (const std::exception& e) {
        return refuse("", tr("Could not decrypt the message.") + " " + web::escape(e.what()), "danger");
    }
    show_result(tr("Your message has been decrypted."), tr("Message"), plain);
}

void MessagesHandler::encrypt_pop() {
    const std::string data = get_argument("data", "");
    const std::string recipient = get_argument("recipient", "");
    app().page_title = tr("Encrypt message");
    // only the recipient's public key is used: no address, lock or PIN check
    if (!encryption_input_complete(data, recipient)) return;
    std::string encrypted;
    try {
        encrypted = quarvel().encrypt(data, recipient);
    } catch (const std::exception& e) {
        return refuse("", tr("Could not encrypt the message.") + " " + web::escape(e.what()), "danger");
    }
    show_result(tr("Your message has been encrypted."), tr("Message"), encrypted);
}

// --- tools ---

void ToolsHandler::get(const std::vector<std::string>& args) { dispatch(operation_name(args, "index")); }

void ToolsHandler::post(const std::vector<std::string>& args) { dispatch(operation_name(args, "sublimate")); }

void ToolsHandler::dispatch(const std::string& name) {
    if (name == "index") return render("tools.html");
    if (name == "sublimate") return write_protected([this] { sublimate(); });
    throw web::HttpError(404, "Unknown operation " + name);
}

void ToolsHandler::sublimate() {
    const std::string data = get_argument("data", "");
    const std::string recipient = get_argument("recipient", "");
    if (!encryption_input_complete(data, recipient)) return;
    // a failing encryption ends the request with the error page
    show_result(tr("Your message has been encrypted."), tr("Message"), quarvel().encrypt(data, recipient));
}

// --- tokens ---

void TokensHandler::get(const std::vector<std::string>& args) {
    if (operation_name(args, "list") != "list") throw web::HttpError(404, "Unknown page");
    render("tokens_list.html");
}

}  // namespace qv::app
