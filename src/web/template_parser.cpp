// Builds the syntax tree of a template from its tokens (recursive descent). Everything that
// can be checked before rendering is checked here: tag structure, filter and test names,
// literals, and the nesting limits that keep evaluation within the stack.
#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <optional>

#include "web/template_internal.h"

namespace qv::web::detail {

namespace {

// Words that only continue or close a tag opened before them.
bool is_inner_word(std::string_view word) {
    static constexpr std::string_view words[] = {"elif", "else", "endif", "endfor", "endblock", "endraw"};
    return std::find(std::begin(words), std::end(words), word) != std::end(words);
}

std::string describe(const Token& t) {
    switch (t.kind) {
        case Tok::var_open: return "'{{'";
        case Tok::var_close: return "'}}'";
        case Tok::tag_open: return "'{%'";
        case Tok::tag_close: return "'%}'";
        case Tok::string: return "a string";
        default: return "'" + t.text + "'";
    }
}

// The tag that a body belongs to, for the messages about its end.
struct OpenTag {
    std::string_view tag;
    int line;
    std::string_view end;
};

class Parser {
public:
    Parser(const std::string& name, std::string_view source)
        : name_(name), src_(source), tokens_(tokenize(name, source)) {}

    Program run() {
        parse_body(program_.body, {}, nullptr);
        return std::move(program_);
    }

private:
    // Counts one level of recursion for as long as it lives.
    class Nest {
    public:
        Nest(Parser& p, int line) : p_(p) {
            if (++p_.nesting_ > kMaxNesting) p_.fail(line, "tags or expressions nested too deeply");
        }
        ~Nest() { --p_.nesting_; }
        Nest(const Nest&) = delete;
        Nest& operator=(const Nest&) = delete;

    private:
        Parser& p_;
    };

    [[noreturn]] void fail(int line, const std::string& message) const { fail_at(name_, line, message); }

    const Token& peek(std::size_t ahead = 0) const { return tokens_[std::min(pos_ + ahead, tokens_.size() - 1)]; }
    const Token& next() {
        const Token& t = peek();
        if (pos_ < tokens_.size() - 1) ++pos_;
        return t;
    }
    bool is_op(std::string_view op, std::size_t ahead = 0) const {
        return peek(ahead).kind == Tok::op && peek(ahead).text == op;
    }
    bool is_word(std::string_view word, std::size_t ahead = 0) const {
        return peek(ahead).kind == Tok::name && peek(ahead).text == word;
    }
    bool accept_op(std::string_view op) { return is_op(op) && (next(), true); }
    bool accept_word(std::string_view word) { return is_word(word) && (next(), true); }

    void expect(Tok kind, std::string_view shown) {
        if (peek().kind != kind) fail(peek().line, "expected " + std::string(shown) + ", got " + describe(peek()));
        next();
    }
    void expect_op(std::string_view op) {
        if (!accept_op(op)) fail(peek().line, "expected '" + std::string(op) + "', got " + describe(peek()));
    }
    void expect_close() { expect(Tok::tag_close, "'%}'"); }
    std::string expect_name(std::string_view what) {
        if (peek().kind != Tok::name) fail(peek().line, "expected " + std::string(what) + ", got " + describe(peek()));
        return next().text;
    }

    // ---- statements

    // Parses statements up to a tag whose word is in `stops` and returns that word (the rest
    // of the tag is left to the caller); "" at the end of the template.
    std::string parse_body(Body& body, std::initializer_list<std::string_view> stops, const OpenTag* open) {
        Nest nest(*this, open ? open->line : 1);
        for (;;) {
            const Token& t = next();
            switch (t.kind) {
                case Tok::end:
                    if (open) {
                        fail(open->line, "unclosed '" + std::string(open->tag) + "' (missing '" +
                                             std::string(open->end) + "')");
                    }
                    return "";
                case Tok::text: body.push_back(std::make_unique<TextNode>(t.line, t.text)); break;
                case Tok::var_open: {
                    auto node = std::make_unique<OutputNode>(t.line);
                    node->expr = parse_expression();
                    expect(Tok::var_close, "'}}'");
                    body.push_back(std::move(node));
                    break;
                }
                case Tok::tag_open: {
                    const int line = peek().line;
                    std::string word = expect_name("a tag name");
                    if (std::find(stops.begin(), stops.end(), word) != stops.end()) return word;
                    if (is_inner_word(word)) {
                        fail(line, "unexpected '" + word + "'" +
                                       (open ? ", expected '" + std::string(open->end) + "'" : std::string()));
                    }
                    body.push_back(parse_tag(word, line, open != nullptr));
                    break;
                }
                default: fail(t.line, "unexpected " + describe(t));
            }
        }
    }

    NodePtr parse_tag(const std::string& word, int line, bool nested) {
        if (word == "if") return parse_if(line);
        if (word == "for") return parse_for(line);
        if (word == "set") return parse_set(line);
        if (word == "include") {
            ++loop_readers_;  // an included template may read the loop variable
            return parse_named<IncludeNode>(line);
        }
        if (word == "block") return parse_block(line);
        if (word == "extends") {
            if (nested) fail(line, "'extends' must be at the top level of a template");
            if (program_.extends) fail(line, "a template can extend only one template");
            program_.extends = true;
            return parse_named<ExtendsNode>(line);
        }
        fail(line, "unknown tag '" + word + "'");
    }

    NodePtr parse_if(int line) {
        auto node = std::make_unique<IfNode>(line);
        const OpenTag open{"if", line, "endif"};
        ExprPtr cond = parse_expression();
        for (;;) {
            expect_close();
            Body body;
            const std::string stop = parse_body(body, {"elif", "else", "endif"}, &open);
            node->branches.emplace_back(std::move(cond), std::move(body));
            if (stop != "elif") {
                if (stop == "else") {
                    expect_close();
                    parse_body(node->otherwise, {"endif"}, &open);
                }
                expect_close();
                return node;
            }
            cond = parse_expression();
        }
    }

    NodePtr parse_for(int line) {
        auto node = std::make_unique<ForNode>(line);
        const OpenTag open{"for", line, "endfor"};
        do {
            node->targets.push_back(expect_name("a loop variable"));
        } while (accept_op(","));
        if (!accept_word("in")) fail(peek().line, "expected 'in', got " + describe(peek()));
        node->iterable = parse_expression();
        if (const auto* call = dynamic_cast<const CallExpr*>(node->iterable.get());
            call && node->targets.size() == 2 && call->args.positional.empty() && call->args.named.empty()) {
            const auto* method = dynamic_cast<const AttrExpr*>(call->callee.get());
            if (method && method->attr == "items") node->items_of = method;
        }
        expect_close();
        const int readers = loop_readers_;
        const std::string stop = parse_body(node->body, {"else", "endfor"}, &open);
        node->reads_loop = loop_readers_ != readers;
        if (stop == "else") {
            expect_close();
            parse_body(node->otherwise, {"endfor"}, &open);
        }
        expect_close();
        return node;
    }

    NodePtr parse_set(int line) {
        auto node = std::make_unique<SetNode>(line);
        node->name = expect_name("a variable name");
        expect_op("=");
        node->value = parse_expression();
        expect_close();
        return node;
    }

    template <typename NodeType>
    NodePtr parse_named(int line) {
        auto node = std::make_unique<NodeType>(line);
        node->name = parse_expression();
        expect_close();
        return node;
    }

    NodePtr parse_block(int line) {
        ++loop_readers_;  // a block may be replaced by one of a child template that reads the loop
        auto node = std::make_unique<BlockNode>(line);
        node->name = expect_name("a block name");
        expect_close();
        if (!program_.blocks.emplace(node->name, node.get()).second) {
            fail(line, "block '" + node->name + "' is defined twice");
        }
        const OpenTag open{"block", line, "endblock"};
        parse_body(node->body, {"endblock"}, &open);
        if (peek().kind == Tok::name) {
            const std::string& closing = next().text;
            if (closing != node->name) fail(line, "block '" + node->name + "' closed by 'endblock " + closing + "'");
        }
        expect_close();
        return node;
    }

    // ---- expressions, from the loosest binding to the tightest

    // Makes `child` a part of `parent`, keeping the parent's tree depth.
    ExprPtr adopt(Expr& parent, ExprPtr child) {
        parent.depth = std::max(parent.depth, child->depth + 1);
        if (parent.depth > kMaxExprDepth) fail(parent.line, "expression too complex");
        return child;
    }

    template <typename NodeType>
    std::unique_ptr<NodeType> make(int line) {
        return std::make_unique<NodeType>(line);
    }

    ExprPtr binary(Op op, ExprPtr lhs, ExprPtr rhs) {
        auto node = make<BinaryExpr>(lhs->line);
        node->op = op;
        node->lhs = adopt(*node, std::move(lhs));
        node->rhs = adopt(*node, std::move(rhs));
        return node;
    }

    ExprPtr unary(Op op, ExprPtr operand, int line) {
        auto node = make<UnaryExpr>(line);
        node->op = op;
        node->operand = adopt(*node, std::move(operand));
        return node;
    }

    // a if cond else b
    ExprPtr parse_expression() {
        Nest nest(*this, peek().line);
        ExprPtr value = parse_or();
        if (!is_word("if")) return value;
        auto node = make<CondExpr>(next().line);
        node->then = adopt(*node, std::move(value));
        node->cond = adopt(*node, parse_or());
        if (accept_word("else")) node->otherwise = adopt(*node, parse_expression());
        return node;
    }

    ExprPtr parse_or() {
        ExprPtr lhs = parse_and();
        while (accept_word("or")) lhs = binary(Op::or_, std::move(lhs), parse_and());
        return lhs;
    }

    ExprPtr parse_and() {
        ExprPtr lhs = parse_not();
        while (accept_word("and")) lhs = binary(Op::and_, std::move(lhs), parse_not());
        return lhs;
    }

    ExprPtr parse_not() {
        if (!is_word("not")) return parse_compare();
        const int line = next().line;
        Nest nest(*this, line);
        return unary(Op::not_, parse_not(), line);
    }

    std::optional<Op> compare_op() {
        static constexpr std::pair<std::string_view, Op> ops[] = {
            {"==", Op::eq}, {"!=", Op::ne}, {"<", Op::lt}, {">", Op::gt}, {"<=", Op::le}, {">=", Op::ge}};
        for (const auto& [text, op] : ops) {
            if (accept_op(text)) return op;
        }
        if (accept_word("in")) return Op::in;
        if (is_word("not") && is_word("in", 1)) {
            next();
            next();
            return Op::not_in;
        }
        return std::nullopt;
    }

    ExprPtr parse_compare() {
        ExprPtr first = parse_concat();
        auto op = compare_op();
        if (!op) return first;
        auto node = make<CompareExpr>(first->line);
        node->first = adopt(*node, std::move(first));
        for (; op; op = compare_op()) node->rest.emplace_back(*op, adopt(*node, parse_concat()));
        return node;
    }

    // "~" binds more loosely than "+", so "n: " ~ a + b adds before joining.
    ExprPtr parse_concat() {
        ExprPtr lhs = parse_additive();
        while (accept_op("~")) lhs = binary(Op::concat, std::move(lhs), parse_additive());
        return lhs;
    }

    ExprPtr parse_additive() {
        ExprPtr lhs = parse_multiplicative();
        for (;;) {
            if (accept_op("+")) {
                lhs = binary(Op::add, std::move(lhs), parse_multiplicative());
            } else if (accept_op("-")) {
                lhs = binary(Op::sub, std::move(lhs), parse_multiplicative());
            } else {
                return lhs;
            }
        }
    }

    ExprPtr parse_multiplicative() {
        static constexpr std::pair<std::string_view, Op> ops[] = {
            {"*", Op::mul}, {"/", Op::div}, {"//", Op::floordiv}, {"%", Op::mod}};
        ExprPtr lhs = parse_unary();
        for (;;) {
            const auto* found = std::find_if(std::begin(ops), std::end(ops), [&](auto& o) { return is_op(o.first); });
            if (found == std::end(ops)) return lhs;
            next();
            lhs = binary(found->second, std::move(lhs), parse_unary());
        }
    }

    ExprPtr parse_unary() {
        if (is_op("-") || is_op("+")) {
            const Token& sign = next();
            Nest nest(*this, sign.line);
            return unary(sign.text == "-" ? Op::neg : Op::pos, parse_unary(), sign.line);
        }
        return parse_postfix();
    }

    // A primary expression followed by .attr, [item], (call), |filter and "is" tests.
    ExprPtr parse_postfix() {
        const std::size_t start = peek().pos;
        ExprPtr e = parse_primary();
        for (;;) {
            const int line = peek().line;
            if (accept_op(".")) {
                auto node = make<AttrExpr>(line);
                node->object = adopt(*node, std::move(e));
                node->attr = expect_name("an attribute name");
                e = std::move(node);
            } else if (accept_op("[")) {
                auto node = make<ItemExpr>(line);
                node->object = adopt(*node, std::move(e));
                node->key = adopt(*node, parse_expression());
                expect_op("]");
                e = std::move(node);
            } else if (accept_op("(")) {
                auto node = make<CallExpr>(line);
                node->callee = adopt(*node, std::move(e));
                node->args = parse_args(*node);
                e = std::move(node);
            } else if (accept_op("|")) {
                e = parse_filter(std::move(e), line);
            } else if (accept_word("is")) {
                e = parse_test(std::move(e), line);
            } else {
                return e;
            }
            e->label = std::string(src_.substr(start, tokens_[pos_ - 1].end - start));
        }
    }

    ExprPtr parse_filter(ExprPtr input, int line) {
        auto node = make<FilterExpr>(line);
        const std::string name = expect_name("a filter name");
        node->filter = find_filter(name);
        if (!node->filter) fail(line, "unknown filter '" + name + "'");
        node->input = adopt(*node, std::move(input));
        if (accept_op("(")) node->args = parse_args(*node);
        return node;
    }

    ExprPtr parse_test(ExprPtr input, int line) {
        auto node = make<TestExpr>(line);
        node->negated = accept_word("not");
        const std::string name = expect_name("a test name");
        node->test = find_test(name);
        if (!node->test) fail(line, "unknown test '" + name + "'");
        node->input = adopt(*node, std::move(input));
        return node;
    }

    // Behind "(": positional arguments, then name=value ones, up to ")".
    ArgExprs parse_args(Expr& owner) {
        ArgExprs args;
        if (accept_op(")")) return args;
        do {
            if (peek().kind == Tok::name && is_op("=", 1)) {
                std::string name = next().text;
                next();
                args.named.emplace_back(std::move(name), adopt(owner, parse_expression()));
            } else if (args.named.empty()) {
                args.positional.push_back(adopt(owner, parse_expression()));
            } else {
                fail(peek().line, "positional argument after a keyword argument");
            }
        } while (accept_op(","));
        expect_op(")");
        return args;
    }

    ExprPtr parse_primary() {
        const Token& t = next();
        switch (t.kind) {
            case Tok::name: return parse_name(t);
            case Tok::string: return std::make_unique<Literal>(t.line, Value(t.text));
            case Tok::integer: {
                std::int64_t v = 0;
                const auto r = std::from_chars(t.text.data(), t.text.data() + t.text.size(), v);
                if (r.ec != std::errc()) fail(t.line, "integer " + t.text + " is too large");
                return std::make_unique<Literal>(t.line, Value(v));
            }
            case Tok::floating: {
                double v = 0;
                const auto r = std::from_chars(t.text.data(), t.text.data() + t.text.size(), v);
                if (r.ec != std::errc()) fail(t.line, "number " + t.text + " is out of range");
                return std::make_unique<Literal>(t.line, Value(v));
            }
            case Tok::op:
                if (t.text == "(") {
                    ExprPtr e = parse_expression();
                    expect_op(")");
                    return e;
                }
                if (t.text == "[") return parse_list(t.line);
                if (t.text == "{") return parse_map(t.line);
                break;
            default: break;
        }
        fail(t.line, "expected an expression, got " + describe(t));
    }

    ExprPtr parse_name(const Token& t) {
        if (t.text == "true" || t.text == "True") return std::make_unique<Literal>(t.line, Value(true));
        if (t.text == "false" || t.text == "False") return std::make_unique<Literal>(t.line, Value(false));
        if (t.text == "none" || t.text == "None") return std::make_unique<Literal>(t.line, Value(nullptr));
        if (t.text == "loop") ++loop_readers_;
        auto node = make<NameExpr>(t.line);
        node->name = t.text;
        node->label = t.text;
        return node;
    }

    // Behind "[": items up to "]", a comma after the last one allowed.
    ExprPtr parse_list(int line) {
        auto node = make<ListExpr>(line);
        while (!accept_op("]")) {
            node->items.push_back(adopt(*node, parse_expression()));
            if (!accept_op(",")) {
                expect_op("]");
                break;
            }
        }
        return node;
    }

    ExprPtr parse_map(int line) {
        auto node = make<MapExpr>(line);
        while (!accept_op("}")) {
            ExprPtr key = adopt(*node, parse_expression());
            expect_op(":");
            node->items.emplace_back(std::move(key), adopt(*node, parse_expression()));
            if (!accept_op(",")) {
                expect_op("}");
                break;
            }
        }
        return node;
    }

    const std::string& name_;
    std::string_view src_;
    std::vector<Token> tokens_;
    std::size_t pos_ = 0;
    int nesting_ = 0;
    // Names "loop", includes and blocks seen so far: a loop whose body has none of them needs
    // no loop variable.
    int loop_readers_ = 0;
    Program program_;
};

}  // namespace

Program parse(const std::string& name, std::string_view source) { return Parser(name, source).run(); }

}  // namespace qv::web::detail
