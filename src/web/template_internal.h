#pragma once
// Inside the template engine: tokens, the syntax tree, and what the evaluator shares with the
// value operations and filters. Not for use outside src/web/template*.cpp.
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "web/template.h"

namespace qv::web::detail {

// Limits that keep hostile templates from exhausting the stack or memory.
inline constexpr int kMaxNesting = 64;                // nested tags, brackets and unary operators
inline constexpr int kMaxExprDepth = 128;             // depth of one expression's tree
inline constexpr std::size_t kMaxTemplateDepth = 16;  // includes and extends within one render
inline constexpr std::size_t kMaxSize = 64u << 20;    // bytes of a text or a page, items of a list

// A failure while evaluating; the statement that ran it adds the template name and line.
class Failure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

[[noreturn]] void fail_at(const std::string& template_name, int line, const std::string& message);

// ---- tokens

enum class Tok { text, var_open, var_close, tag_open, tag_close, name, string, integer, floating, op, end };

struct Token {
    Tok kind;
    std::string text;  // the text, the name, the decoded string literal, the digits or the operator
    int line;
    std::size_t pos, end;  // offsets in the source, for the labels of expressions
};

std::vector<Token> tokenize(const std::string& name, std::string_view source);

// ---- syntax tree

struct Frame;  // what a statement renders in (template_eval.cpp)

struct Expr {
    explicit Expr(int line) : line(line) {}
    virtual ~Expr() = default;
    virtual Value eval(const Context& scope) const = 0;

    int line;
    int depth = 1;      // of the tree below, bounded by kMaxExprDepth
    std::string label;  // the source text of postfix expressions (user.name), for messages
};
using ExprPtr = std::unique_ptr<Expr>;

struct Node {
    explicit Node(int line) : line(line) {}
    virtual ~Node() = default;
    virtual void render(Frame& frame, std::string& out) const = 0;

    int line;
};
using NodePtr = std::unique_ptr<Node>;
using Body = std::vector<NodePtr>;

struct BlockNode;
struct Program {
    Body body;
    std::map<std::string, const BlockNode*> blocks;  // every block, also nested ones
    bool extends = false;
};

Program parse(const std::string& name, std::string_view source);
std::string render(const Template& tpl, const Context& context);

// ---- expression nodes

struct Literal : Expr {
    Literal(int line, Value value) : Expr(line), value(std::move(value)) {}
    Value eval(const Context&) const override { return value; }
    Value value;
};

struct NameExpr : Expr {
    using Expr::Expr;
    Value eval(const Context& scope) const override;
    std::string name;
};

struct AttrExpr : Expr {
    using Expr::Expr;
    Value eval(const Context& scope) const override;
    ExprPtr object;
    std::string attr;
};

struct ItemExpr : Expr {
    using Expr::Expr;
    Value eval(const Context& scope) const override;
    ExprPtr object;
    ExprPtr key;
};

struct ArgExprs {
    std::vector<ExprPtr> positional;
    std::vector<std::pair<std::string, ExprPtr>> named;
    Args eval(const Context& scope) const;
};

struct CallExpr : Expr {
    using Expr::Expr;
    Value eval(const Context& scope) const override;
    ExprPtr callee;
    ArgExprs args;
};

using FilterFn = Value (*)(const Value& input, const Args& args);

struct FilterExpr : Expr {
    using Expr::Expr;
    Value eval(const Context& scope) const override;
    ExprPtr input;
    FilterFn filter = nullptr;
    ArgExprs args;
};

using TestFn = bool (*)(const Value& value);

struct TestExpr : Expr {
    using Expr::Expr;
    Value eval(const Context& scope) const override;
    ExprPtr input;
    TestFn test = nullptr;
    bool negated = false;
};

enum class Op { add, sub, mul, div, floordiv, mod, concat, and_, or_, not_, neg, pos,
                eq, ne, lt, gt, le, ge, in, not_in };

struct UnaryExpr : Expr {
    using Expr::Expr;
    Value eval(const Context& scope) const override;
    Op op;
    ExprPtr operand;
};

struct BinaryExpr : Expr {
    using Expr::Expr;
    Value eval(const Context& scope) const override;
    Op op;
    ExprPtr lhs, rhs;
};

// a < b <= c: each comparison in turn, all of which must hold.
struct CompareExpr : Expr {
    using Expr::Expr;
    Value eval(const Context& scope) const override;
    ExprPtr first;
    std::vector<std::pair<Op, ExprPtr>> rest;
};

struct CondExpr : Expr {
    using Expr::Expr;
    Value eval(const Context& scope) const override;
    ExprPtr then, cond, otherwise;  // otherwise may be null: undefined
};

struct ListExpr : Expr {
    using Expr::Expr;
    Value eval(const Context& scope) const override;
    std::vector<ExprPtr> items;
};

struct MapExpr : Expr {
    using Expr::Expr;
    Value eval(const Context& scope) const override;
    std::vector<std::pair<ExprPtr, ExprPtr>> items;
};

// ---- statement nodes

struct TextNode : Node {
    TextNode(int line, std::string text) : Node(line), text(std::move(text)) {}
    void render(Frame& frame, std::string& out) const override;
    std::string text;
};

struct OutputNode : Node {
    using Node::Node;
    void render(Frame& frame, std::string& out) const override;
    ExprPtr expr;
};

struct IfNode : Node {
    using Node::Node;
    void render(Frame& frame, std::string& out) const override;
    std::vector<std::pair<ExprPtr, Body>> branches;
    Body otherwise;
};

struct ForNode : Node {
    using Node::Node;
    void render(Frame& frame, std::string& out) const override;
    std::vector<std::string> targets;
    ExprPtr iterable;
    Body body;
    Body otherwise;
    bool reads_loop = true;  // false when nothing in the body can see `loop`: it is not built
    // The `map.items` of `for k, v in map.items()`, which visits a JSON map without copying it.
    const AttrExpr* items_of = nullptr;
};

struct SetNode : Node {
    using Node::Node;
    void render(Frame& frame, std::string& out) const override;
    std::string name;
    ExprPtr value;
};

struct IncludeNode : Node {
    using Node::Node;
    void render(Frame& frame, std::string& out) const override;
    ExprPtr name;
};

struct ExtendsNode : Node {
    using Node::Node;
    void render(Frame& frame, std::string& out) const override;
    ExprPtr name;
};

struct BlockNode : Node {
    using Node::Node;
    void render(Frame& frame, std::string& out) const override;
    std::string name;
    Body body;
};

// ---- values (template_value.cpp)

std::string type_name(const Value& value);
std::string a_type_name(const Value& value);  // with its article: "an int"
// The text of a value as {{ }} prints it, before escaping.
std::string to_text(const Value& value);
// The text of a value as it goes into a result that is HTML (`html`) or plain text: escaped
// when the result is HTML and the value is not.
std::string text_into(const Value& value, bool html);
// Appends what {{ value }} prints.
void append_output(const Value& value, std::string& out);
// The JSON form of a value; Failure for undefined values, functions and objects.
Json to_json(const Value& value);
std::string dump_json(const Json& json);
// The text of a JSON string or safe value; Failure naming `what` for other kinds.
const std::string& need_string(const Value& value, std::string_view what);
void check_size(std::size_t size);

[[noreturn]] void fail_undefined(const Value& value);
Value get_attr(const Value& object, std::string_view attr, const std::string& label);
Value get_item(const Value& object, const Value& key, const std::string& label);
// The items a for loop visits: list items, map keys; Failure for the rest.
std::vector<Value> iterate(const Value& value);
Value binary_op(Op op, const Value& lhs, const Value& rhs);
Value unary_op(Op op, const Value& operand);
bool compare(Op op, const Value& lhs, const Value& rhs);

// ---- filters, tests and methods (template_filters.cpp)

FilterFn find_filter(std::string_view name);
TestFn find_test(std::string_view name);
// Calls a built-in method (map.items(), text.startswith()); false when `object` has none.
bool call_method(const Value& object, std::string_view name, const Args& args, Value& result);

}  // namespace qv::web::detail
