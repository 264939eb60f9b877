// Values and what operators do with them. The rules follow the scripting languages that
// template authors know: truthiness, integer arithmetic with floor division, "+" joining
// texts and lists, and comparisons only between numbers or between texts.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <optional>

#include "common/json.h"
#include "web/template_internal.h"

namespace qv::web {

Value Value::borrowed(const Json& json) {
    Value v;
    v.data_ = std::shared_ptr<const Json>(std::shared_ptr<const Json>(), &json);  // owns nothing
    return v;
}

Value Value::undefined(std::string name) {
    Value v;
    v.data_ = Undefined{std::move(name)};
    return v;
}

Value Value::safe(std::string html) {
    Value v;
    v.data_ = Safe{std::make_shared<const std::string>(std::move(html))};
    return v;
}

Value Value::function(Function function) {
    Value v;
    v.data_ = std::make_shared<const Function>(std::move(function));
    return v;
}

Value Value::object(Object attributes) {
    Value v;
    v.data_ = std::make_shared<const Object>(std::move(attributes));
    return v;
}

const Json* Value::json() const {
    const auto* p = std::get_if<std::shared_ptr<const Json>>(&data_);
    return p ? p->get() : nullptr;
}

const std::shared_ptr<const Json>& Value::json_owner() const { return std::get<std::shared_ptr<const Json>>(data_); }

const std::string* Value::string() const {
    if (const auto* safe = std::get_if<Safe>(&data_)) return safe->html.get();
    const Json* j = json();
    return j && j->is_string() ? &j->get_ref<const std::string&>() : nullptr;
}

const Function* Value::function() const {
    const auto* p = std::get_if<std::shared_ptr<const Function>>(&data_);
    return p ? p->get() : nullptr;
}

const Object* Value::object() const {
    const auto* p = std::get_if<std::shared_ptr<const Object>>(&data_);
    return p ? p->get() : nullptr;
}

const std::string& Value::undefined_name() const {
    static const std::string none;
    const auto* u = std::get_if<Undefined>(&data_);
    return u ? u->name : none;
}

bool Value::truthy() const {
    switch (kind()) {
        case Kind::undefined: return false;
        case Kind::safe: return !string()->empty();
        case Kind::function:
        case Kind::object: return true;
        case Kind::json: break;
    }
    const Json& j = *json();
    switch (j.type()) {
        case Json::value_t::null: return false;
        case Json::value_t::boolean: return j.get<bool>();
        case Json::value_t::number_integer: return j.get<std::int64_t>() != 0;
        case Json::value_t::number_unsigned: return j.get<std::uint64_t>() != 0;
        case Json::value_t::number_float: return j.get<double>() != 0.0;
        case Json::value_t::string: return !j.get_ref<const std::string&>().empty();  // empty() is for containers
        default: return !j.empty();
    }
}

const Value* Args::get(std::size_t index, std::string_view name) const {
    if (index < positional.size()) return &positional[index];
    if (name.empty()) return nullptr;
    for (const auto& [key, value] : named) {
        if (key == name) return &value;
    }
    return nullptr;
}

void Context::set(std::string name, Value value) { vars_.insert_or_assign(std::move(name), std::move(value)); }

const Value* Context::find(std::string_view name) const {
    for (const Context* c = this; c; c = c->parent_) {
        if (auto it = c->vars_.find(name); it != c->vars_.end()) return &it->second;
    }
    return nullptr;
}

namespace {

void escape_into(std::string_view text, std::string& out) {
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
}

}  // namespace

std::string escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    escape_into(text, out);
    return out;
}

namespace detail {

namespace {

struct Number {
    bool is_int;
    std::int64_t i;
    double d;
    double real() const { return is_int ? static_cast<double>(i) : d; }
};

std::optional<Number> number_of(const Value& v) {
    const Json* j = v.json();
    if (!j) return std::nullopt;
    switch (j->type()) {
        case Json::value_t::number_integer: return Number{true, j->get<std::int64_t>(), 0};
        case Json::value_t::number_unsigned: {
            const auto u = j->get<std::uint64_t>();
            if (u <= static_cast<std::uint64_t>(INT64_MAX)) return Number{true, static_cast<std::int64_t>(u), 0};
            return Number{false, 0, static_cast<double>(u)};
        }
        case Json::value_t::number_float: return Number{false, 0, j->get<double>()};
        default: return std::nullopt;
    }
}

[[noreturn]] void operand_error(std::string_view op, const Value& a, const Value& b) {
    if (a.is_undefined()) fail_undefined(a);
    if (b.is_undefined()) fail_undefined(b);
    throw Failure("cannot use '" + std::string(op) + "' on " + type_name(a) + " and " + type_name(b));
}

void check_overflow(bool overflow) {
    if (overflow) throw Failure("integer overflow");
}

std::int64_t negate(std::int64_t x) {
    std::int64_t r = 0;
    check_overflow(__builtin_sub_overflow(std::int64_t{0}, x, &r));
    return r;
}

Value int_arith(Op op, std::int64_t x, std::int64_t y) {
    std::int64_t r = 0;
    switch (op) {
        case Op::add: check_overflow(__builtin_add_overflow(x, y, &r)); return r;
        case Op::sub: check_overflow(__builtin_sub_overflow(x, y, &r)); return r;
        case Op::mul: check_overflow(__builtin_mul_overflow(x, y, &r)); return r;
        default: break;
    }
    if (y == 0) throw Failure("division by zero");
    if (op == Op::div) return static_cast<double>(x) / static_cast<double>(y);
    if (y == -1) return op == Op::mod ? 0 : negate(x);  // x % -1 and INT64_MIN / -1 overflow in C++
    // rounded toward minus infinity, the remainder taking the divisor's sign
    std::int64_t q = x / y;
    r = x % y;
    if (r != 0 && ((r < 0) != (y < 0))) {
        --q;
        r += y;
    }
    return op == Op::floordiv ? q : r;
}

Value float_arith(Op op, double x, double y) {
    switch (op) {
        case Op::add: return x + y;
        case Op::sub: return x - y;
        case Op::mul: return x * y;
        default: break;
    }
    if (y == 0) throw Failure("division by zero");
    if (op == Op::div) return x / y;
    if (op == Op::floordiv) return std::floor(x / y);
    double r = std::fmod(x, y);
    if (r != 0 && ((r < 0) != (y < 0))) r += y;
    return r;
}

// "~", and "+" on texts: safe HTML stays safe when the other side is escaped into it.
Value join_texts(const Value& a, const Value& b) {
    const bool safe = a.kind() == Value::Kind::safe || b.kind() == Value::Kind::safe;
    std::string text = text_into(a, safe);
    const std::string tail = text_into(b, safe);
    check_size(text.size() + tail.size());
    text += tail;
    return safe ? Value::safe(std::move(text)) : Value(std::move(text));
}

template <typename T>
bool ordered(Op op, const T& x, const T& y) {
    switch (op) {
        case Op::lt: return x < y;
        case Op::gt: return x > y;
        case Op::le: return x <= y;
        default: return x >= y;
    }
}

bool equal(const Value& a, const Value& b) {
    if (a.string() && b.string()) return *a.string() == *b.string();
    if (a.json() && b.json()) return *a.json() == *b.json();
    if (a.is_undefined() || b.is_undefined()) return a.is_undefined() && b.is_undefined();
    if (a.function()) return a.function() == b.function();
    return a.object() && a.object() == b.object();
}

bool equal_json(const Value& a, const Json& b) {
    if (const std::string* s = a.string()) return b.is_string() && b.get_ref<const std::string&>() == *s;
    return a.json() && *a.json() == b;
}

bool contains(const Value& container, const Value& item) {
    if (container.is_undefined()) fail_undefined(container);
    if (const std::string* text = container.string()) {
        return text->find(need_string(item, "the left side of 'in' a text")) != std::string::npos;
    }
    if (const Object* object = container.object()) return item.string() && object->contains(*item.string());
    const Json* j = container.json();
    if (j && j->is_array()) {
        return std::any_of(j->begin(), j->end(), [&](const Json& e) { return equal_json(item, e); });
    }
    if (j && j->is_object()) return item.string() && j->contains(*item.string());
    throw Failure("cannot use 'in' on " + a_type_name(container));
}

}  // namespace

void check_size(std::size_t size) {
    if (size > kMaxSize) throw Failure("value larger than 64 MiB");
}

std::string type_name(const Value& value) {
    switch (value.kind()) {
        case Value::Kind::undefined: return "undefined";
        case Value::Kind::safe: return "string";
        case Value::Kind::function: return "function";
        case Value::Kind::object: return "object";
        case Value::Kind::json: break;
    }
    switch (value.json()->type()) {
        case Json::value_t::null: return "none";
        case Json::value_t::boolean: return "bool";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "int";
        case Json::value_t::number_float: return "float";
        case Json::value_t::string: return "string";
        case Json::value_t::array: return "list";
        case Json::value_t::object: return "map";
        default: return "binary";
    }
}

std::string a_type_name(const Value& value) {
    std::string name = type_name(value);
    return (std::string_view("aeiou").find(name[0]) != std::string_view::npos ? "an " : "a ") + name;
}

void fail_undefined(const Value& value) {
    const std::string& name = value.undefined_name();
    throw Failure(name.empty() ? "undefined value" : "'" + name + "' is undefined");
}

std::string dump_json(const Json& json) {
    try {
        return qv::json_dumps(json, {.indent = std::nullopt, .sort_keys = false, .ensure_ascii = false});
    } catch (const qv::ValueError& e) {  // text that is not UTF-8
        throw Failure(e.what());
    }
}

std::string to_text(const Value& value) {
    if (const std::string* s = value.string()) return *s;
    switch (value.kind()) {
        case Value::Kind::undefined: return "";
        case Value::Kind::function: throw Failure("cannot print a function");
        case Value::Kind::object: throw Failure("cannot print an object");
        default: break;
    }
    const Json& j = *value.json();
    switch (j.type()) {
        case Json::value_t::null: return "None";
        case Json::value_t::boolean: return j.get<bool>() ? "True" : "False";
        case Json::value_t::number_integer: return std::to_string(j.get<std::int64_t>());
        case Json::value_t::number_unsigned: return std::to_string(j.get<std::uint64_t>());
        case Json::value_t::number_float: return qv::float_repr(j.get<double>());
        default: return dump_json(j);
    }
}

std::string text_into(const Value& value, bool html) {
    return html && value.kind() != Value::Kind::safe ? escape(to_text(value)) : to_text(value);
}

void append_output(const Value& value, std::string& out) {
    if (value.kind() == Value::Kind::safe) {
        out += *value.string();
    } else if (const std::string* s = value.string()) {
        escape_into(*s, out);
    } else {
        escape_into(to_text(value), out);
    }
}

Json to_json(const Value& value) {
    if (const Json* j = value.json()) return *j;
    if (const std::string* s = value.string()) return *s;
    if (value.is_undefined()) fail_undefined(value);
    throw Failure(a_type_name(value) + " has no JSON form");
}

const std::string& need_string(const Value& value, std::string_view what) {
    if (const std::string* s = value.string()) return *s;
    if (value.is_undefined()) fail_undefined(value);
    throw Failure(std::string(what) + " must be a string, not " + type_name(value));
}

Value get_attr(const Value& object, std::string_view attr, const std::string& label) {
    if (object.is_undefined()) fail_undefined(object);
    if (const Object* o = object.object()) {
        auto it = o->find(attr);
        return it != o->end() ? it->second : Value::undefined(label);
    }
    const Json* j = object.json();
    if (j && j->is_object()) {
        auto it = j->find(attr);
        if (it != j->end()) return Value(object.json_owner(), *it);
    }
    return Value::undefined(label);
}

Value get_item(const Value& object, const Value& key, const std::string& label) {
    if (object.is_undefined()) fail_undefined(object);
    if (key.is_undefined()) fail_undefined(key);
    const Json* j = object.json();
    if (j && j->is_array()) {
        const auto index = number_of(key);
        if (!index || !index->is_int) throw Failure("list index must be an int, not " + type_name(key));
        const auto size = static_cast<std::int64_t>(j->size());
        const std::int64_t i = index->i < 0 ? index->i + size : index->i;
        if (i < 0 || i >= size) return Value::undefined(label);
        return Value(object.json_owner(), (*j)[static_cast<std::size_t>(i)]);
    }
    if ((j && j->is_object()) || object.object()) {
        return key.string() ? get_attr(object, *key.string(), label) : Value::undefined(label);
    }
    throw Failure("cannot take an item of " + a_type_name(object));
}

std::vector<Value> iterate(const Value& value) {
    std::vector<Value> items;
    if (value.is_undefined()) return items;
    const Json* j = value.json();
    if (j && j->is_array()) {
        items.reserve(j->size());
        for (const Json& item : *j) items.emplace_back(value.json_owner(), item);
    } else if (j && j->is_object()) {
        items.reserve(j->size());
        for (auto it = j->begin(); it != j->end(); ++it) items.emplace_back(it.key());
    } else {
        throw Failure("cannot loop over " + a_type_name(value));
    }
    return items;
}

Value binary_op(Op op, const Value& lhs, const Value& rhs) {
    static constexpr std::string_view names[] = {"+", "-", "*", "/", "//", "%"};
    if (op == Op::concat) return join_texts(lhs, rhs);
    const auto a = number_of(lhs);
    const auto b = number_of(rhs);
    if (a && b) return a->is_int && b->is_int ? int_arith(op, a->i, b->i) : float_arith(op, a->real(), b->real());
    if (op == Op::add) {
        if (lhs.string() && rhs.string()) return join_texts(lhs, rhs);
        const Json* x = lhs.json();
        const Json* y = rhs.json();
        if (x && y && x->is_array() && y->is_array()) {
            check_size(x->size() + y->size());
            Json list = *x;
            list.insert(list.end(), y->begin(), y->end());
            return list;
        }
    }
    operand_error(names[static_cast<int>(op)], lhs, rhs);
}

Value unary_op(Op op, const Value& operand) {
    const auto n = number_of(operand);
    if (!n) {
        if (operand.is_undefined()) fail_undefined(operand);
        throw Failure("cannot use unary '" + std::string(op == Op::neg ? "-" : "+") + "' on " + type_name(operand));
    }
    if (op == Op::pos) return operand;
    return n->is_int ? Value(negate(n->i)) : Value(-n->d);
}

bool compare(Op op, const Value& lhs, const Value& rhs) {
    switch (op) {
        case Op::eq: return equal(lhs, rhs);
        case Op::ne: return !equal(lhs, rhs);
        case Op::in: return contains(rhs, lhs);
        case Op::not_in: return !contains(rhs, lhs);
        default: break;
    }
    const auto a = number_of(lhs);
    const auto b = number_of(rhs);
    if (a && b) return a->is_int && b->is_int ? ordered(op, a->i, b->i) : ordered(op, a->real(), b->real());
    if (lhs.string() && rhs.string()) {
        return ordered(op, std::string_view(*lhs.string()), std::string_view(*rhs.string()));
    }
    static constexpr std::string_view names[] = {"<", ">", "<=", ">="};
    operand_error(names[static_cast<int>(op) - static_cast<int>(Op::lt)], lhs, rhs);
}

}  // namespace detail
}  // namespace qv::web
