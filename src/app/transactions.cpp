#include "app/transactions.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>

#include <spdlog/spdlog.h>

#include "app/application.h"
#include "app/qrcode.h"
#include "client/client.h"
#include "client/util.h"
#include "common/errors.h"
#include "web/http.h"
#include "web/template.h"

namespace qv::app {
using nlohmann::ordered_json;

// --- helpers shared with the other pages ---

std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> pieces;
    while (true) {
        const auto at = text.find(separator);
        pieces.emplace_back(text.substr(0, at));
        if (at == std::string_view::npos) return pieces;
        text.remove_prefix(at + 1);
    }
}

std::string join(const std::vector<std::string>& pieces, char separator) {
    std::string text;
    for (std::size_t i = 0; i < pieces.size(); ++i) text += (i ? std::string(1, separator) : "") + pieces[i];
    return text;
}

std::vector<std::string> command_pieces(const std::vector<std::string>& args) {
    return split(args.empty() ? "" : args.front(), '/');
}

std::string fill(std::string text, std::string_view value) {
    if (const auto at = text.find("{}"); at != std::string::npos) text.replace(at, 2, value);
    return text;
}

std::optional<double> parse_amount(std::string_view text) {
    const std::string trimmed = web::trim(text);
    double value = 0;
    const char* end = trimmed.data() + trimmed.size();
    const auto [stop, error] = std::from_chars(trimmed.data(), end, value);
    if (trimmed.empty() || error != std::errc() || stop != end || !std::isfinite(value)) return std::nullopt;
    return value;
}

namespace {

// An integer query argument; the request fails (400) when it is given and is no integer.
int integer_argument(const web::RequestHandler& handler, const std::string& name, int fallback) {
    const auto text = handler.argument(name);
    if (!text) return fallback;
    int value = 0;
    const char* end = text->data() + text->size();
    const auto [stop, error] = std::from_chars(text->data(), end, value);
    if (text->empty() || error != std::errc() || stop != end)
        throw web::HttpError(400, "The argument " + name + " is no integer");
    return value;
}

// An amount with exactly 8 decimals, as payment URLs and submitted transactions carry it.
std::string eight_decimals(double amount) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.8f", amount);
    return buffer;
}

std::string text_of(const ordered_json& value) { return value.is_string() ? value.get<std::string>() : ""; }

}  // namespace

// --- dispatch ---

struct TransactionsHandler::Operation {
    void (TransactionsHandler::*run)();
    bool guarded;       // refused in read-only mode
    bool token_on_get;  // it submits a transaction: the XSRF token is checked on GET too
};

const TransactionsHandler::Operation* TransactionsHandler::find_operation(const std::string& name) {
    static const std::map<std::string, Operation, std::less<>> operations{
        {"send", {&TransactionsHandler::send, true, false}},
        {"send_pop", {&TransactionsHandler::send_pop, true, false}},
        {"confirm", {&TransactionsHandler::confirm, true, true}},
        {"confirmpop", {&TransactionsHandler::confirmpop, true, true}},
        {"receive", {&TransactionsHandler::receive, false, false}},
    };
    const auto it = operations.find(name);
    return it == operations.end() ? nullptr : &it->second;
}

void TransactionsHandler::get(const std::vector<std::string>& args) {
    if (command_pieces(args).front().empty()) return list();
    dispatch(args);
}

void TransactionsHandler::post(const std::vector<std::string>& args) {
    // the list is a page to look at: posting to it does nothing
    if (command_pieces(args).front().empty()) return;
    dispatch(args);
}

void TransactionsHandler::dispatch(const std::vector<std::string>& args) {
    const std::string name = command_pieces(args).front();
    const Operation* operation = find_operation(name);
    if (!operation) throw web::HttpError(404, "Unknown operation " + name);
    const auto run = [this, operation] {
        if (operation->token_on_get && method() == "GET") check_xsrf_cookie();
        (this->*operation->run)();
    };
    if (operation->guarded) return write_protected(run);
    run();
}

// --- checks ---

bool TransactionsHandler::wallet_ready(bool pop) {
    const auto show = [this, pop](const std::string& what, const std::string& text) {
        const std::string title = tr("Error:") + " " + tr(what);
        pop ? message_pop(title, tr(text), "danger") : message(title, tr(text), "danger");
    };
    const ordered_json& address = quarvel_vars()["address"];
    if (address.is_string() && address.get<std::string>().empty()) {
        show("No Wallet", "Load your wallet first");
        return false;
    }
    if (quarvel_vars()["wallet_locked"] == true) {
        show("Encrypted wallet", "You have to unlock your wallet first");
        return false;
    }
    return true;
}

bool TransactionsHandler::recipient_valid(const std::string& recipient) {
    if (QuarvelUtil::valid_address(recipient)) return true;
    message_pop(tr("Error:") + " " + tr("Bad address"),
                fill(tr("Recipient address '{}' seems invalid"), web::escape(recipient)), "warning");
    return false;
}

bool TransactionsHandler::message_given(const std::string& recipient, const std::string& data, bool pop) {
    if (!data.empty() || !QuarvelClient::reject_empty_message_for(recipient, app().message_recipients()))
        return true;
    const std::string title = tr("Error:") + " " + tr("No message");
    const std::string text = tr("Sending to this recipient needs a proper message");
    pop ? message_pop(title, text, "danger") : message(title, text, "danger");
    return false;
}

bool TransactionsHandler::pin_matches() {
    const ordered_json info = quarvel().wallet();
    if (!info.is_object() || !info.contains("spend") || !info["spend"].is_object()) return true;
    const ordered_json& spend = info["spend"];
    if (spend.value("type", ordered_json()) != "PIN") return true;
    const ordered_json pin = spend.value("value", ordered_json());
    if (pin.is_string() && web::constant_time_equals(get_argument("token", ""), pin.get<std::string>())) return true;
    message_pop(tr("Error:") + " " + tr("Spend protection"), tr("Invalid PIN Number"), "warning");
    return false;
}

TransactionsHandler::Submission TransactionsHandler::read_submission() const {
    const auto amount = parse_amount(get_argument("amount"));
    if (!amount) throw web::HttpError(400, "The amount is no number");
    return Submission{get_argument("recipient"), *amount, get_argument("operation", ""), get_argument("data", "")};
}

void TransactionsHandler::render_confirmation(const std::string& name, const std::string& operation,
                                              const std::string& data) {
    render(name, {{"type", "warning"},
                  {"title", tr("Please confirm this transaction")},
                  {"message", tr("Check this is what you intended to do and hit the \"confirm\" button")},
                  {"fee", QuarvelUtil::fee_for_tx(data, operation)}});
}

// --- operations ---

void TransactionsHandler::list() {
    const int start = integer_argument(*this, "start", 0);
    // a negative count would ask the node for an unbounded list
    const int count = std::clamp(integer_argument(*this, "count", 10), 0, 50);
    app().page_title = tr("Transaction list");
    auto& vars = quarvel_vars();
    vars["transactions"] = quarvel().latest_transactions(count, start, true, true);

    std::set<std::string> parties;
    for (const ordered_json& tx : vars["transactions"]) {
        parties.insert(text_of(tx.value("address", ordered_json())));
        parties.insert(text_of(tx.value("recipient", ordered_json())));
    }
    ordered_json aliases = ordered_json::object();
    try {
        for (const auto& [address, alias] : quarvel().get_aliases_of({parties.begin(), parties.end()}))
            aliases[address] = alias;
    } catch (const std::exception& e) {
        // without a wallet server the list is empty anyway; the page stays usable offline
        app().app_log()->warn("Error {} aliases of the transaction list", e.what());
    }
    vars["aliases"] = aliases;
    render("transactions.html", {{"offset", start}, {"count", count}});
}

void TransactionsHandler::send() {
    app().page_title = tr("Send QVL");
    if (!wallet_ready(false)) return;
    const std::string recipient = get_argument("recipient", "");
    if (recipient.empty()) return render("transactions_send.html");
    app().page_title = tr("Send QVL: Confirmation");
    const std::string data = get_argument("data", "");
    if (!message_given(recipient, data, false)) return;
    render_confirmation("transactions_send_confirm.html", get_argument("operation", ""), data);
}

void TransactionsHandler::send_pop() {
    app().page_title = tr("Send QVL");
    if (!wallet_ready(false)) return;
    ordered_json params;
    if (const std::string url = get_argument("url", ""); !url.empty()) {
        app().page_title = tr("Send QVL: Confirmation");
        const ordered_json read = QuarvelUtil::read_url(url);
        if (read.contains("Error")) return message_pop(tr("Error:"), tr(text_of(read["Error"])), "warning");
        params = {{"recipient", read.value("recipient", "")},
                  {"amount", read.value("amount", "")},
                  {"operation", read.value("operation", "")},
                  {"data", read.value("openfield", "")}};
    } else if (const std::string recipient = get_argument("recipient", ""); !recipient.empty()) {
        app().page_title = tr("Send QVL: Confirmation");
        params = {{"recipient", recipient},
                  {"amount", get_argument("amount", "0.00000000")},
                  {"operation", get_argument("operation", "")},
                  {"data", get_argument("data", "")}};
    } else {
        return message(tr("Error:"), "No recipient", "warning");
    }
    quarvel_vars()["params"] = params;
    const std::string recipient = text_of(params["recipient"]);
    const std::string data = text_of(params["data"]);
    if (!recipient_valid(recipient) || !message_given(recipient, data, true)) return;
    render_confirmation("transactions_sendpop_confirm.html", text_of(params["operation"]), data);
}

void TransactionsHandler::confirm() {
    if (!wallet_ready(true) || !pin_matches()) return;
    const Submission tx = read_submission();
    const auto txid = quarvel().send(tx.recipient, tx.amount, tx.operation, tx.data);
    if (!txid)
        return message(tr("Error:"), tr("There was an error submitting to the mempool, transaction was not sent."),
                       "warning");
    message(tr("Success:") + " " + tr("Transaction sent"),
            tr("The transaction was submitted to the mempool.") + "<br>" + fill(tr("Txid is {}"), web::escape(*txid)),
            "success");
}

void TransactionsHandler::confirmpop() {
    if (!wallet_ready(true) || !pin_matches()) return;
    const Submission tx = read_submission();
    std::vector<std::string> errors;
    const auto txid = quarvel().send(tx.recipient, tx.amount, tx.operation, tx.data, errors);
    if (!txid) {
        std::string reasons;
        for (const auto& error : errors) reasons += (reasons.empty() ? "" : ",") + web::escape(error);
        return render("transactions_confirmpop.html",
                      {{"message", tr("There was an error submitting to the mempool, transaction was not sent.") +
                                       "<br>" + reasons},
                       {"color", "danger"},
                       {"title", tr("Error")}});
    }
    render("transactions_confirmpop.html",
           {{"message", tr("Success:") + " " + tr("Transaction sent") + "<br>" +
                            tr("The transaction was submitted to the mempool.") + "<br>" +
                            fill(tr("Txid is {}"), web::escape(*txid))},
            {"color", "success"},
            {"title", tr("Success")},
            {"txid", *txid}});
}

void TransactionsHandler::receive() {
    if (!wallet_ready(false)) return;
    std::string address = text_of(quarvel_vars()["server"].value("address", ordered_json()));
    app().page_title = tr("Receive QVL");
    std::string qvlurl;
    if (const std::string requested = get_argument("address", ""); !requested.empty()) {
        const auto amount = parse_amount(get_argument("amount", "0"));
        if (!amount) throw web::HttpError(400, "The amount is no number");
        address = requested;
        const std::string data = get_argument("data", "");
        quarvel_vars()["params"] = {{"address", address}, {"amount", eight_decimals(*amount)}, {"data", data}};
        try {
            qvlurl = QuarvelUtil::create_qvl_url(address, eight_decimals(*amount), "", data);
        } catch (const ValueError& e) {
            // an address with a "/" cannot stand in a payment URL
            return message(tr("Error:"), web::escape(e.what()), "warning");
        }
    }
    render("transactions_receive.html",
           {{"address", address}, {"qvlurl", qvlurl}, {"qr", qvlurl.empty() ? "" : qr_svg_data_url(qvlurl)}});
}

}  // namespace qv::app
