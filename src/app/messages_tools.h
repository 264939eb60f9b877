#pragma once
// The messages page (sign with the current key, decrypt a message sent to it, encrypt a
// message for another address), the tools page, and the tokens page. Results and errors
// of the operations are shown in a small pop-up page.
#include <string>
#include <vector>

#include "modules/basehandlers.h"

namespace qv::app {

// What the messages and tools pages share: the checks of the encryption form and the
// pop-up page with a result to copy.
class MessagePopHandler : public BaseHandler {
public:
    using BaseHandler::BaseHandler;

protected:
    // Shows the error pop-up and gives false when the message or the recipient is empty.
    bool encryption_input_complete(const std::string& data, const std::string& recipient);
    // The result pop-up: a sentence (HTML), the label of the result and the result.
    void show_result(const std::string& sentence, const std::string& what, const std::string& data);
    // The error pop-up titled "Error:" and the translated `title`.
    void refuse(const std::string& title, const std::string& message, const std::string& type);
};

// "/messages/": index (GET default), sign_pop, decrypt_pop, encrypt_pop. Any failure that
// an operation does not handle itself, an unknown operation included, is logged and shown
// in the error pop-up.
class MessagesHandler : public MessagePopHandler {
public:
    using MessagePopHandler::MessagePopHandler;
    void get(const std::vector<std::string>& args) override;
    // An empty command names "sign", which is no operation: the error pop-up.
    void post(const std::vector<std::string>& args) override;

private:
    void run(const std::vector<std::string>& args, const std::string& fallback);
    void dispatch(const std::string& name);
    void sign_pop();
    void decrypt_pop();
    void encrypt_pop();
    // An address is selected, the wallet is unlocked, and the PIN matches when one
    // protects the wallet; otherwise shows why not and gives false.
    bool key_usable(const std::string& token);
};

// "/tools/": index (GET default) and sublimate (POST default), which encrypts a message
// for a recipient.
class ToolsHandler : public MessagePopHandler {
public:
    using MessagePopHandler::MessagePopHandler;
    void get(const std::vector<std::string>& args) override;
    void post(const std::vector<std::string>& args) override;

private:
    void dispatch(const std::string& name);
    void sublimate();
};

// "/tokens/": the tokens page (list, the default); GET only.
class TokensHandler : public BaseHandler {
public:
    using BaseHandler::BaseHandler;
    void get(const std::vector<std::string>& args) override;
};

}  // namespace qv::app
