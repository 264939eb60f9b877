#pragma once
// The template engine of the wallet's web pages and of the crystals' pages.
//
// A template is text with {{ expression }} output (HTML-escaped unless the value is marked
// safe), {% tag %} statements (if, for, set, include, extends, block, raw) and {# comments #}.
// Templates are compiled once and rendered any number of times, also from several threads.
// A Loader finds templates by name, compiles them once and keeps them in its cache; includes
// and extends of a template go through the loader that compiled it.
//
// Failures in a template (syntax, unknown filters, type errors while rendering, include
// cycles) are TemplateErrors whose message starts with the template name and line:
// "home.html:12: unknown filter 'foo'".
//
// The language, in brief:
//   {% if c %}..{% elif c %}..{% else %}..{% endif %}   {% set name = expr %}
//   {% for x in xs %}..{% else %}(empty)..{% endfor %}, also {% for k, v in map.items() %};
//     loop.index, index0, revindex, revindex0, first, last, length
//   {% include "name" %} (sees the current names), {% extends "name" %} at the top level,
//     {% block name %}..{% endblock %}, super() inside a block; names may be expressions
//   {% raw %}..{% endraw %}, {# comment #}, "-" inside {%- -%} {{- -}} {#- -#} strips blanks
//   expressions: literals ('a', "b", 1, 2.5, true/True, none/None, [..], {"k": v}), a.b,
//     a["b"], a[-1], f(x, key=y), x|filter(args), x is [not] defined/undefined/none/string/
//     number/mapping/sequence, == != < > <= >=, in, not in, and, or, not, a if c else b,
//     + - * / // %, ~ (joins as text; binds more loosely than + and -)
//   filters: e escape safe string length count default d join lower upper trim tojson format
//     int float round replace first last; methods: map.items() keys() values() get(k, d),
//     text.startswith(s) endswith(s)
//   A child template's code outside its blocks runs before its parent, only for its
//   assignments. Loops give their body a scope of its own; if does not.
#include <concepts>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/errors.h"

namespace qv::web {

using Json = nlohmann::ordered_json;

class TemplateError : public qv::ValueError {
public:
    using qv::ValueError::ValueError;
};

// A template name that a loader cannot serve: no such file, unreadable, or outside its folder.
class TemplateNotFound : public TemplateError {
public:
    using TemplateError::TemplateError;
};

class Value;
struct Args;

// Attributes of an object value: `handler.active_if`, `loop.index`.
using Object = std::map<std::string, Value, std::less<>>;
// A function that templates can call; it may throw, and its exception passes through render.
using Function = std::function<Value(const Args&)>;

// What a template works with: a JSON value, text marked as safe HTML, a function, an object
// with named attributes, or undefined (a name that is not set; it prints as "" and is false).
class Value {
public:
    enum class Kind { undefined, json, safe, function, object };

    Value() = default;

    // Anything that converts to JSON: strings, numbers, booleans, nullptr, JSON values.
    template <typename T>
        requires(!std::same_as<std::remove_cvref_t<T>, Value> && std::constructible_from<Json, T>)
    Value(T&& json) : data_(std::make_shared<const Json>(std::forward<T>(json))) {}

    // Shares `owner` and points into it, so a part of a large JSON value costs no copy.
    Value(std::shared_ptr<const Json> owner, const Json& part)
        : data_(std::shared_ptr<const Json>(std::move(owner), &part)) {}

    // Points at `json` without owning or copying it: the caller keeps `json` alive and
    // unchanged as long as this value, or any value taken from it, is in use.
    static Value borrowed(const Json& json);
    static Value undefined(std::string name);
    static Value safe(std::string html);
    static Value function(Function function);
    static Value object(Object attributes);

    Kind kind() const { return static_cast<Kind>(data_.index()); }
    bool is_undefined() const { return kind() == Kind::undefined; }

    // The JSON value, or nullptr for the other kinds.
    const Json* json() const;
    // The JSON value that json() points into, shared (only for Kind::json).
    const std::shared_ptr<const Json>& json_owner() const;
    // The HTML of a safe value, the text of a JSON string; nullptr for the other kinds.
    const std::string* string() const;
    const Function* function() const;
    const Object* object() const;
    // The name by which an undefined value was looked up ("user.name"), for error messages.
    const std::string& undefined_name() const;

    // False for undefined, null, false, 0, 0.0 and empty strings, lists and maps.
    bool truthy() const;

private:
    struct Undefined {
        std::string name;
    };
    struct Safe {
        std::shared_ptr<const std::string> html;
    };
    // The order of the alternatives is the order of Kind.
    std::variant<Undefined, std::shared_ptr<const Json>, Safe, std::shared_ptr<const Function>,
                 std::shared_ptr<const Object>>
        data_;
};

// Arguments of a call from a template: f(1, 2, sep=", ").
struct Args {
    std::vector<Value> positional;
    std::vector<std::pair<std::string, Value>> named;

    // The positional argument at `index`, else the keyword argument `name`; nullptr when absent.
    const Value* get(std::size_t index, std::string_view name = {}) const;
};

// Names that a template sees. A context can be laid over a parent (which must outlive it):
// lookups that miss here continue in the parent, so the per-request variables of a page can
// sit over the application's shared globals without copying them.
class Context {
public:
    Context() = default;
    explicit Context(const Context* parent) : parent_(parent) {}
    Context(std::initializer_list<std::pair<const std::string, Value>> vars, const Context* parent = nullptr)
        : parent_(parent), vars_(vars) {}

    void set(std::string name, Value value);
    // This layer first, then the parents; nullptr when the name is set nowhere.
    const Value* find(std::string_view name) const;
    void clear() { vars_.clear(); }

private:
    const Context* parent_ = nullptr;
    std::map<std::string, Value, std::less<>> vars_;
};

// HTML-escapes & < > " ' (the escaping of {{ }} output).
std::string escape(std::string_view text);

class Loader;
namespace detail {
struct Program;
}

// A compiled template. Immutable once built, so one object may be rendered by many threads.
class Template {
public:
    // Compiles `source`; TemplateError on a syntax error. Includes and extends go through
    // `loader` (which must outlive the template); without one they fail.
    Template(std::string name, std::string_view source, Loader* loader = nullptr);
    // Reads and compiles `file`, remembering its modification time (see Loader's auto_reload).
    static std::shared_ptr<const Template> from_file(const std::filesystem::path& file, std::string name,
                                                     Loader* loader);
    ~Template();
    Template(const Template&) = delete;
    Template& operator=(const Template&) = delete;

    const std::string& name() const { return name_; }
    Loader* loader() const { return loader_; }
    // The file it was read from (empty when compiled from a string) and that file's time.
    const std::filesystem::path& file() const { return file_; }
    std::filesystem::file_time_type file_time() const { return file_time_; }

    // The page text; TemplateError naming the template and line of a failure. Exceptions of
    // the application's functions pass through as they are.
    std::string render(const Context& context) const;

    // The compiled form, for the engine's own use.
    const detail::Program& program() const { return *program_; }

private:
    std::string name_;
    Loader* loader_;
    std::filesystem::path file_;
    std::filesystem::file_time_type file_time_{};
    std::unique_ptr<const detail::Program> program_;
};

struct LoaderOptions {
    // Development mode: a cached template whose file has changed is read and compiled again.
    bool auto_reload = false;
};

// Finds templates by name and keeps each compiled template in a cache, keyed by resolved name.
// load() may be called from several threads: one lock covers resolving, creating and caching,
// so a subclass may pass state from resolve_path to create_template within one load.
class Loader {
public:
    explicit Loader(std::filesystem::path root, LoaderOptions options = {});
    virtual ~Loader();
    Loader(const Loader&) = delete;
    Loader& operator=(const Loader&) = delete;

    // The template `name` as named from the template `parent` ("" when loaded by the program).
    std::shared_ptr<const Template> load(const std::string& name, const std::string& parent = "");

    const std::filesystem::path& root() const { return root_; }

    // The path of `name` under `root`; TemplateNotFound when it leads outside `root`.
    static std::filesystem::path file_under(const std::filesystem::path& root, const std::string& name);

protected:
    // The cache key of `name` as named from `parent`.
    virtual std::string resolve_path(const std::string& name, const std::string& parent) = 0;
    // Compiles the template of a resolved name; by default the file of that name under root().
    virtual std::shared_ptr<const Template> create_template(const std::string& resolved);

private:
    bool is_stale(const Template& tpl) const;

    std::filesystem::path root_;
    LoaderOptions options_;
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<const Template>> cache_;
    // What each name resolved to, by naming template and name: a name resolves the same way
    // every time, so loading a cached template needs no path arithmetic.
    std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>> resolved_;
};

// Templates in one folder. A name is taken relative to the folder of the template that names
// it, as long as that stays inside the root; "/name" is always relative to the root.
class FileLoader : public Loader {
public:
    using Loader::Loader;

    // The relative resolution of FileLoader against any root, for loaders with several roots.
    static std::string resolve_relative(const std::filesystem::path& root, const std::string& name,
                                        const std::string& parent);

protected:
    std::string resolve_path(const std::string& name, const std::string& parent) override;
};

}  // namespace qv::web
