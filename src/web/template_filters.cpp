// The built-in filters (value|name(args)), tests (value is name) and methods of maps and
// texts. Filters that change text keep it safe when it was safe, escaping what they add.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>

#include "web/template_internal.h"

namespace qv::web::detail {

namespace {

// Matches the arguments of a call to the parameters `params`, by position or by name; absent
// ones stay null.
template <std::size_t N>
std::array<const Value*, N> bind(std::string_view fn, const Args& args, const std::array<std::string_view, N>& params) {
    if (args.positional.size() > N) {
        const std::string most =
            N == 0 ? "no arguments" : "at most " + std::to_string(N) + (N == 1 ? " argument" : " arguments");
        throw Failure("'" + std::string(fn) + "' takes " + most);
    }
    std::array<const Value*, N> bound{};
    for (std::size_t i = 0; i < args.positional.size(); ++i) bound[i] = &args.positional[i];
    for (const auto& [name, value] : args.named) {
        const auto it = std::find(params.begin(), params.end(), name);
        if (it == params.end()) throw Failure("'" + std::string(fn) + "' has no argument '" + name + "'");
        const auto*& slot = bound[static_cast<std::size_t>(it - params.begin())];
        if (slot) throw Failure("'" + std::string(fn) + "' got argument '" + name + "' twice");
        slot = &value;
    }
    return bound;
}

void no_args(std::string_view fn, const Args& args) { bind<0>(fn, args, {}); }

bool is_kind(const Value& v, Value::Kind kind) { return v.kind() == kind; }

// A text result that is safe when `like` was.
Value text_like(const Value& like, std::string text) {
    return is_kind(like, Value::Kind::safe) ? Value::safe(std::move(text)) : Value(std::move(text));
}

// `part` as it goes into the text of `like`: escaped when that is safe HTML.
std::string part_of(const Value& like, const Value& part, std::string_view what) {
    need_string(part, what);
    return text_into(part, is_kind(like, Value::Kind::safe));
}

std::int64_t need_int(const Value* v, std::string_view what) {
    const Json* j = v->json();
    if (!j || !j->is_number_integer()) throw Failure(std::string(what) + " must be an int, not " + type_name(*v));
    return j->get<std::int64_t>();
}

double need_number(const Value& v, std::string_view what) {
    const Json* j = v.json();
    if (!j || !j->is_number()) {
        if (v.is_undefined()) fail_undefined(v);
        throw Failure(std::string(what) + " needs a number, not " + type_name(v));
    }
    return j->get<double>();
}

std::string_view trim_view(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\n\r\f\v");
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t\n\r\f\v") - first + 1);
}

// The number that all of `text` (around blanks) spells, if it does.
template <typename T>
std::optional<T> parse_number(std::string_view text) {
    text = trim_view(text);
    if (text.starts_with('+')) text.remove_prefix(1);
    T v{};
    const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size() || text.empty()) return std::nullopt;
    return v;
}

std::size_t utf8_length(std::string_view s) {
    return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// The first or the last character of a UTF-8 text.
std::string utf8_end(std::string_view s, bool last) {
    if (s.empty()) return {};
    if (!last) {
        std::size_t n = 1;
        while (n < s.size() && (s[n] & 0xC0) == 0x80) ++n;
        return std::string(s.substr(0, n));
    }
    std::size_t start = s.size() - 1;
    while (start > 0 && (s[start] & 0xC0) == 0x80) --start;
    return std::string(s.substr(start));
}

// ---- filters

Value f_escape(const Value& v, const Args& args) {
    no_args("escape", args);
    return is_kind(v, Value::Kind::safe) ? v : Value::safe(escape(to_text(v)));
}

Value f_safe(const Value& v, const Args& args) {
    no_args("safe", args);
    return is_kind(v, Value::Kind::safe) ? v : Value::safe(to_text(v));
}

Value f_string(const Value& v, const Args& args) {
    no_args("string", args);
    return is_kind(v, Value::Kind::safe) ? v : Value(to_text(v));
}

Value f_length(const Value& v, const Args& args) {
    no_args("length", args);
    if (v.is_undefined()) return 0;
    if (const std::string* s = v.string()) return utf8_length(*s);
    if (const Object* o = v.object()) return o->size();
    const Json* j = v.json();
    if (j && (j->is_array() || j->is_object())) return j->size();
    throw Failure(a_type_name(v) + " has no length");
}

Value f_default(const Value& v, const Args& args) {
    const auto [fallback, boolean] = bind<2>("default", args, {"default_value", "boolean"});
    const bool use = v.is_undefined() || (boolean && boolean->truthy() && !v.truthy());
    if (!use) return v;
    return fallback ? *fallback : Value("");
}

Value f_join(const Value& v, const Args& args) {
    const auto [sep_arg] = bind<1>("join", args, {"d"});
    const Value sep = sep_arg ? *sep_arg : Value("");
    need_string(sep, "the separator of 'join'");
    const std::vector<Value> items = iterate(v);
    auto is_safe = [](const Value& i) { return is_kind(i, Value::Kind::safe); };
    const bool safe = is_safe(sep) || std::any_of(items.begin(), items.end(), is_safe);
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += text_into(sep, safe);
        out += text_into(items[i], safe);
        check_size(out.size());
    }
    return safe ? Value::safe(std::move(out)) : Value(std::move(out));
}

// Letter case of ASCII letters only; other characters stay as they are.
template <char From, char To>
Value change_case(std::string_view fn, const Value& v, const Args& args) {
    no_args(fn, args);
    std::string text = to_text(v);
    for (char& c : text) {
        if (c >= From && c <= From + 25) c = static_cast<char>(c - From + To);
    }
    return text_like(v, std::move(text));
}

Value f_lower(const Value& v, const Args& args) { return change_case<'A', 'a'>("lower", v, args); }
Value f_upper(const Value& v, const Args& args) { return change_case<'a', 'A'>("upper", v, args); }

Value f_trim(const Value& v, const Args& args) {
    no_args("trim", args);
    return text_like(v, std::string(trim_view(to_text(v))));
}

// JSON that can stand anywhere in a page, also inside a <script> or an attribute.
Value f_tojson(const Value& v, const Args& args) {
    no_args("tojson", args);
    const std::string json = v.json() ? dump_json(*v.json()) : dump_json(to_json(v));
    std::string out;
    out.reserve(json.size());
    for (char c : json) {
        switch (c) {
            case '<': out += "\\u003c"; break;
            case '>': out += "\\u003e"; break;
            case '&': out += "\\u0026"; break;
            case '\'': out += "\\u0027"; break;
            default: out += c;
        }
    }
    return Value::safe(std::move(out));
}

Value f_int(const Value& v, const Args& args) {
    const auto [fallback] = bind<1>("int", args, {"default"});
    const Value otherwise = fallback ? *fallback : Value(0);
    if (const std::string* s = v.string()) {
        if (auto i = parse_number<std::int64_t>(*s)) return *i;
        const auto d = parse_number<double>(*s);
        return d ? f_int(Value(*d), args) : otherwise;
    }
    const Json* j = v.json();
    if (!j) return otherwise;
    if (j->is_boolean()) return j->get<bool>() ? 1 : 0;
    if (j->is_number_integer()) return v;
    // doubles in (-2^63, 2^63) truncate to an int64; NaN and the rest do not convert
    if (j->is_number_float() && std::fabs(j->get<double>()) < 9223372036854775808.0) {
        return static_cast<std::int64_t>(j->get<double>());
    }
    return otherwise;
}

Value f_float(const Value& v, const Args& args) {
    const auto [fallback] = bind<1>("float", args, {"default"});
    const Value otherwise = fallback ? *fallback : Value(0.0);
    if (const std::string* s = v.string()) {
        const auto d = parse_number<double>(*s);
        return d ? Value(*d) : otherwise;
    }
    const Json* j = v.json();
    if (j && j->is_boolean()) return j->get<bool>() ? 1.0 : 0.0;
    return j && j->is_number() ? Value(j->get<double>()) : otherwise;
}

// Rounds half away from zero ("common"), or always down or up.
Value f_round(const Value& v, const Args& args) {
    const auto [precision_arg, method_arg] = bind<2>("round", args, {"precision", "method"});
    const double x = need_number(v, "'round'");
    const std::int64_t precision = precision_arg ? need_int(precision_arg, "the precision of 'round'") : 0;
    if (precision < -15 || precision > 15) throw Failure("the precision of 'round' must be between -15 and 15");
    const std::string method = method_arg ? need_string(*method_arg, "the method of 'round'") : "common";
    double (*fn)(double) = method == "common" ? static_cast<double (*)(double)>(std::round)
                           : method == "floor" ? static_cast<double (*)(double)>(std::floor)
                           : method == "ceil"  ? static_cast<double (*)(double)>(std::ceil)
                                               : nullptr;
    if (!fn) throw Failure("the method of 'round' must be common, floor or ceil");
    const double scale = std::pow(10.0, static_cast<double>(precision));
    const double scaled = x * scale;
    return std::isfinite(scaled) ? fn(scaled) / scale : x;
}

Value f_replace(const Value& v, const Args& args) {
    const auto [old_arg, new_arg, count_arg] = bind<3>("replace", args, {"old", "new", "count"});
    if (!old_arg || !new_arg) throw Failure("'replace' needs the text to replace and its replacement");
    const std::string text = to_text(v);
    const std::string from = part_of(v, *old_arg, "the text to replace");
    const std::string to = part_of(v, *new_arg, "the replacement");
    if (from.empty()) throw Failure("'replace' cannot replace an empty text");
    std::int64_t count = count_arg ? need_int(count_arg, "the count of 'replace'") : -1;
    std::string out;
    std::size_t pos = 0;
    for (std::size_t hit; count != 0 && (hit = text.find(from, pos)) != std::string::npos; --count) {
        out.append(text, pos, hit - pos);
        out += to;
        check_size(out.size());
        pos = hit + from.size();
    }
    out.append(text, pos);
    return text_like(v, std::move(out));
}

Value f_first_or_last(const Value& v, bool last) {
    if (const std::string* s = v.string()) {
        return s->empty() ? Value() : text_like(v, utf8_end(*s, last));
    }
    const Json* j = v.json();
    if (j && j->is_array()) {
        if (j->empty()) return Value();
        return Value(v.json_owner(), last ? j->back() : j->front());
    }
    const std::vector<Value> items = iterate(v);
    if (items.empty()) return Value();
    return last ? items.back() : items.front();
}

Value f_first(const Value& v, const Args& args) {
    no_args("first", args);
    return f_first_or_last(v, false);
}

Value f_last(const Value& v, const Args& args) {
    no_args("last", args);
    return f_first_or_last(v, true);
}

// One conversion of "format": `conv` holds "%", the flags, width and precision.
std::string format_one(const std::string& conv, char conversion, const Value& arg, bool escape_text) {
    if (conversion == 's') {
        std::string text = text_into(arg, escape_text);
        const std::string flags_and_width = conv.substr(0, conv.find('.'));  // no precision for texts
        const bool left = flags_and_width.find('-') != std::string::npos;
        const auto digits = flags_and_width.find_first_of("123456789");
        const std::size_t width = digits == std::string::npos ? 0 : std::stoul(flags_and_width.substr(digits));
        const std::size_t length = utf8_length(text);
        if (length < width) text.insert(left ? text.size() : 0, width - length, ' ');
        return text;
    }
    const double number = need_number(arg, "%" + std::string(1, conversion));
    char buffer[2048];  // width and precision are at most 999
    if (conversion == 'd' || conversion == 'i') {
        if (!(std::fabs(number) < 9223372036854775808.0)) throw Failure("%d needs a finite int");
        const Json* j = arg.json();
        const long long i = j->is_number_integer() ? j->get<std::int64_t>() : static_cast<long long>(number);
        std::snprintf(buffer, sizeof buffer, (conv + "lld").c_str(), i);
    } else {
        std::snprintf(buffer, sizeof buffer, (conv + conversion).c_str(), number);
    }
    return buffer;
}

// printf-style "%s", "%d", "%5.2f" ... over the positional arguments.
Value f_format(const Value& v, const Args& args) {
    const std::string& fmt = need_string(v, "the format");
    if (!args.named.empty()) throw Failure("'format' takes no keyword arguments");
    const bool safe = is_kind(v, Value::Kind::safe);
    std::string out;
    std::size_t next = 0;
    for (std::size_t i = 0; i < fmt.size(); ++i) {
        if (fmt[i] != '%') {
            out += fmt[i];
            continue;
        }
        std::size_t j = i + 1;
        auto skip = [&](std::string_view chars, std::size_t max) {
            for (std::size_t n = 0; n < max && j < fmt.size() && chars.find(fmt[j]) != std::string_view::npos; ++n) ++j;
        };
        skip("-+ 0", 8);
        skip("0123456789", 3);
        if (j < fmt.size() && fmt[j] == '.') {
            ++j;
            skip("0123456789", 3);
        }
        const char conversion = j < fmt.size() ? fmt[j] : '\0';
        if (conversion == '%' && j == i + 1) {
            out += '%';
        } else if (std::string_view("sdifFeEgG").find(conversion) != std::string_view::npos && conversion != '\0') {
            if (next >= args.positional.size()) throw Failure("not enough arguments for the format");
            out += format_one(fmt.substr(i, j - i), conversion, args.positional[next++], safe);
            check_size(out.size());
        } else {
            throw Failure("bad conversion in format at '" + fmt.substr(i, j + 1 - i) + "'");
        }
        i = j;
    }
    if (next < args.positional.size()) throw Failure("more arguments than the format uses");
    return safe ? Value::safe(std::move(out)) : Value(std::move(out));
}

// ---- tests

bool t_defined(const Value& v) { return !v.is_undefined(); }
bool t_undefined(const Value& v) { return v.is_undefined(); }
bool t_none(const Value& v) { return v.json() && v.json()->is_null(); }
bool t_string(const Value& v) { return v.string() != nullptr; }
bool t_number(const Value& v) { return v.json() && v.json()->is_number(); }
bool t_mapping(const Value& v) { return v.object() || (v.json() && v.json()->is_object()); }
bool t_sequence(const Value& v) { return v.string() || (v.json() && v.json()->is_array()); }

// ---- methods

bool map_method(const Value& map, std::string_view name, const Args& args, Value& result) {
    const Json& j = *map.json();
    if (name == "get") {
        const auto [key, fallback] = bind<2>("get", args, {"key", "default"});
        if (!key) throw Failure("'get' needs a key");
        const auto it = j.find(need_string(*key, "the key of 'get'"));
        result = it != j.end() ? Value(map.json_owner(), *it) : fallback ? *fallback : Value(nullptr);
        return true;
    }
    Json list = Json::array();
    if (name == "items") {
        for (auto it = j.begin(); it != j.end(); ++it) list.push_back(Json::array({it.key(), it.value()}));
    } else if (name == "keys") {
        for (auto it = j.begin(); it != j.end(); ++it) list.push_back(it.key());
    } else if (name == "values") {
        for (const Json& value : j) list.push_back(value);
    } else {
        return false;
    }
    no_args(name, args);
    result = std::move(list);
    return true;
}

bool text_method(const std::string& text, std::string_view name, const Args& args, Value& result) {
    if (name != "startswith" && name != "endswith") return false;
    const auto [affix] = bind<1>(name, args, {"affix"});
    if (!affix) throw Failure("'" + std::string(name) + "' needs a text");
    const std::string& s = need_string(*affix, "the argument of '" + std::string(name) + "'");
    result = name == "startswith" ? text.starts_with(s) : text.ends_with(s);
    return true;
}

}  // namespace

FilterFn find_filter(std::string_view name) {
    static constexpr std::pair<std::string_view, FilterFn> filters[] = {
        {"e", f_escape},       {"escape", f_escape}, {"safe", f_safe},     {"string", f_string},
        {"length", f_length},  {"count", f_length},  {"default", f_default}, {"d", f_default},
        {"join", f_join},      {"lower", f_lower},   {"upper", f_upper},   {"trim", f_trim},
        {"tojson", f_tojson},  {"int", f_int},       {"float", f_float},   {"round", f_round},
        {"replace", f_replace}, {"first", f_first},  {"last", f_last},     {"format", f_format},
    };
    for (const auto& [n, fn] : filters) {
        if (n == name) return fn;
    }
    return nullptr;
}

TestFn find_test(std::string_view name) {
    static constexpr std::pair<std::string_view, TestFn> tests[] = {
        {"defined", t_defined}, {"undefined", t_undefined}, {"none", t_none},         {"string", t_string},
        {"number", t_number},   {"mapping", t_mapping},     {"sequence", t_sequence},
    };
    for (const auto& [n, fn] : tests) {
        if (n == name) return fn;
    }
    return nullptr;
}

bool call_method(const Value& object, std::string_view name, const Args& args, Value& result) {
    if (const Json* j = object.json(); j && j->is_object()) return map_method(object, name, args, result);
    if (const std::string* s = object.string()) return text_method(*s, name, args, result);
    return false;
}

}  // namespace qv::web::detail
