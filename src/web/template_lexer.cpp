// Splits a template into text and the tokens of its {{ }} and {% %} tags. Comments, raw
// sections and whitespace control ({%- -%}) are settled here, so the parser never sees them.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <utility>

#include "web/template_internal.h"

namespace qv::web::detail {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || is_digit(c); }

std::string_view lstrip(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    return s;
}

std::string_view rstrip(std::string_view s) {
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

class Lexer {
public:
    Lexer(const std::string& name, std::string_view source) : name_(name), src_(source) {
        // like a text file's last line break, the one at the end of a template is not output
        if (src_.ends_with('\n')) src_.remove_suffix(1);
    }

    std::vector<Token> run() {
        while (pos_ < src_.size()) {
            const std::size_t open = find_open(pos_);
            const bool strip_before = open + 2 < src_.size() && src_[open + 2] == '-';
            emit_text(src_.substr(pos_, open - pos_), strip_before);
            move_to(open);
            if (open == src_.size()) break;
            lex_markup();
        }
        tokens_.push_back({Tok::end, "", line_, pos_, pos_});
        return std::move(tokens_);
    }

private:
    [[noreturn]] void fail(int line, const std::string& message) const { fail_at(name_, line, message); }

    // Keeps line_ in step with pos_.
    void move_to(std::size_t pos) {
        for (; pos_ < pos; ++pos_) line_ += src_[pos_] == '\n';
    }

    bool at(std::size_t pos, std::string_view s) const {
        return src_.substr(std::min(pos, src_.size())).starts_with(s);
    }

    std::size_t find_open(std::size_t from) const {
        for (std::size_t i = src_.find('{', from); i != std::string_view::npos; i = src_.find('{', i + 1)) {
            if (i + 1 < src_.size() && (src_[i + 1] == '{' || src_[i + 1] == '%' || src_[i + 1] == '#')) return i;
        }
        return src_.size();
    }

    void emit_text(std::string_view text, bool strip_end) {
        if (lstrip_next_) text = lstrip(text);
        if (strip_end) text = rstrip(text);
        lstrip_next_ = false;
        if (!text.empty()) tokens_.push_back({Tok::text, std::string(text), line_, pos_, pos_});
    }

    // At "{{", "{%" or "{#".
    void lex_markup() {
        const char kind = src_[pos_ + 1];
        const int line = line_;
        std::size_t inner = pos_ + 2;
        if (at(inner, "-")) ++inner;
        if (kind == '#') return skip_comment(line, inner);
        if (kind == '%') {
            if (auto end = match_tag(inner, "raw")) return lex_raw(line, end->first, end->second);
        }
        tokens_.push_back({kind == '{' ? Tok::var_open : Tok::tag_open, "", line, pos_, inner});
        move_to(inner);
        lex_inside(kind == '{' ? "}}" : "%}", line);
    }

    void skip_comment(int line, std::size_t inner) {
        const std::size_t close = src_.find("#}", inner);
        if (close == std::string_view::npos) fail(line, "unclosed comment");
        lstrip_next_ = close > inner && src_[close - 1] == '-';
        move_to(close + 2);
    }

    // Whether a tag "word %}" starts at `pos` (just behind "{%" and its "-"): the position
    // behind its "%}" and whether that close strips the whitespace after it.
    std::optional<std::pair<std::size_t, bool>> match_tag(std::size_t pos, std::string_view word) const {
        while (pos < src_.size() && is_space(src_[pos])) ++pos;
        if (!at(pos, word) || (pos + word.size() < src_.size() && is_name_char(src_[pos + word.size()]))) {
            return std::nullopt;
        }
        pos += word.size();
        while (pos < src_.size() && is_space(src_[pos])) ++pos;
        const bool strip = at(pos, "-");
        if (!at(pos + strip, "%}")) return std::nullopt;
        return std::pair{pos + strip + 2, strip};
    }

    // The text up to {% endraw %} is output as it stands.
    void lex_raw(int line, std::size_t body, bool strip_start) {
        for (std::size_t open = src_.find("{%", body); open != std::string_view::npos;
             open = src_.find("{%", open + 2)) {
            const bool strip_end = at(open + 2, "-");
            const auto end = match_tag(open + 2 + strip_end, "endraw");
            if (!end) continue;
            move_to(body);
            lstrip_next_ = strip_start;
            emit_text(src_.substr(body, open - body), strip_end);
            lstrip_next_ = end->second;
            move_to(end->first);
            return;
        }
        fail(line, "unclosed 'raw' (missing 'endraw')");
    }

    void lex_inside(std::string_view close, int open_line) {
        for (;;) {
            while (pos_ < src_.size() && is_space(src_[pos_])) move_to(pos_ + 1);
            if (pos_ >= src_.size()) fail(open_line, close == "}}" ? "unclosed '{{'" : "unclosed '{%'");
            const bool strip = src_[pos_] == '-' && at(pos_ + 1, close);
            if (strip || at(pos_, close)) {
                const std::size_t end = pos_ + strip + 2;
                tokens_.push_back({close == "}}" ? Tok::var_close : Tok::tag_close, "", line_, pos_, end});
                lstrip_next_ = strip;
                move_to(end);
                return;
            }
            lex_token();
        }
    }

    void lex_token() {
        const char c = src_[pos_];
        if (is_name_start(c)) return lex_word();
        if (is_digit(c)) return lex_number();
        if (c == '"' || c == '\'') return lex_string();
        static constexpr std::string_view two[] = {"//", "==", "!=", "<=", ">="};
        for (std::string_view op : two) {
            if (at(pos_, op)) return push(Tok::op, std::string(op), pos_ + 2);
        }
        if (std::string_view("()[]{},:.|~+-*/%<>=").find(c) != std::string_view::npos) {
            return push(Tok::op, std::string(1, c), pos_ + 1);
        }
        char shown[8];
        std::snprintf(shown, sizeof shown, c >= 0x20 && c < 0x7f ? "%c" : "\\x%02x", static_cast<unsigned char>(c));
        fail(line_, "unexpected character '" + std::string(shown) + "'");
    }

    void push(Tok kind, std::string text, std::size_t end) {
        tokens_.push_back({kind, std::move(text), line_, pos_, end});
        move_to(end);
    }

    void lex_word() {
        std::size_t end = pos_;
        while (end < src_.size() && is_name_char(src_[end])) ++end;
        push(Tok::name, std::string(src_.substr(pos_, end - pos_)), end);
    }

    void lex_number() {
        std::size_t end = pos_;
        auto digits = [&] {
            while (end < src_.size() && is_digit(src_[end])) ++end;
        };
        digits();
        bool floating = false;
        if (end + 1 < src_.size() && src_[end] == '.' && is_digit(src_[end + 1])) {
            floating = true;
            ++end;
            digits();
        }
        if (end < src_.size() && (src_[end] == 'e' || src_[end] == 'E')) {
            std::size_t exp = end + 1;
            if (exp < src_.size() && (src_[exp] == '+' || src_[exp] == '-')) ++exp;
            if (exp < src_.size() && is_digit(src_[exp])) {
                floating = true;
                end = exp;
                digits();
            }
        }
        push(floating ? Tok::floating : Tok::integer, std::string(src_.substr(pos_, end - pos_)), end);
    }

    void lex_string() {
        const char quote = src_[pos_];
        std::string text;
        std::size_t i = pos_ + 1;
        for (;; ++i) {
            if (i >= src_.size()) fail(line_, "unclosed string");
            const char c = src_[i];
            if (c == quote) break;
            if (c != '\\' || i + 1 >= src_.size()) {
                text += c;
                continue;
            }
            i = unescape(i + 1, text);
        }
        push(Tok::string, std::move(text), i + 1);
    }

    // Appends the character that the escape at `i` (behind its backslash) stands for; returns
    // the position of its last character.
    std::size_t unescape(std::size_t i, std::string& text) const {
        switch (const char c = src_[i]) {
            case 'n': text += '\n'; return i;
            case 't': text += '\t'; return i;
            case 'r': text += '\r'; return i;
            case '\\': case '\'': case '"': text += c; return i;
            case 'u': return unescape_unicode(i, text);
            default:  // unknown escapes keep their backslash
                text += '\\';
                text += c;
                return i;
        }
    }

    std::size_t unescape_unicode(std::size_t i, std::string& text) const {
        std::uint32_t cp = 0;
        for (std::size_t k = 1; k <= 4; ++k) {
            const char h = i + k < src_.size() ? src_[i + k] : '\0';
            const int v = is_digit(h) ? h - '0' : (h | 0x20) >= 'a' && (h | 0x20) <= 'f' ? (h | 0x20) - 'a' + 10 : -1;
            if (v < 0) fail(line_, "bad \\u escape in a string");
            cp = cp << 4 | static_cast<std::uint32_t>(v);
        }
        if (cp >= 0xD800 && cp <= 0xDFFF) fail(line_, "\\u escape of a lone surrogate in a string");
        append_utf8(text, cp);
        return i + 4;
    }

    const std::string& name_;
    std::string_view src_;
    std::size_t pos_ = 0;
    int line_ = 1;
    bool lstrip_next_ = false;  // a "-" closed the last tag: strip the whitespace after it
    std::vector<Token> tokens_;
};

}  // namespace

std::vector<Token> tokenize(const std::string& name, std::string_view source) { return Lexer(name, source).run(); }

}  // namespace qv::web::detail
