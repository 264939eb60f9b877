// Runs the syntax tree: expressions give values, statements append to the page. Inheritance
// works by collecting, for every block name, the chain of its definitions from the most
// derived template to the base, and rendering the first; super() renders the next.
#include <memory>

#include "web/template_internal.h"

namespace qv::web::detail {

// The definitions of one block name, from the most derived template to the base.
using BlockChain = std::vector<std::pair<const BlockNode*, const Template*>>;
using BlockChains = std::map<std::string, BlockChain>;

// The templates being rendered, outermost first: an include or extends of one of them again
// would never end.
struct RenderState {
    std::vector<const Template*> active;
    // What the includes and extends of this render loaded, by naming template and name: an
    // include inside a loop asks the loader once, and every template stays alive until the
    // render ends.
    std::map<std::pair<const Template*, std::string>, std::shared_ptr<const Template>> loaded;
};

struct Frame {
    RenderState& state;
    const Template& tpl;  // whose code runs: names errors and anchors relative names
    const BlockChains& blocks;
    Context& scope;
    // The code of a child template outside its blocks runs only for its assignments and its
    // extends, which stores the parent template here.
    bool child_pass = false;
    const Template** parent = nullptr;

    Frame with_scope(Context& inner) const { return {state, tpl, blocks, inner, child_pass, parent}; }
};

void fail_at(const std::string& template_name, int line, const std::string& message) {
    throw TemplateError(template_name + ":" + std::to_string(line) + ": " + message);
}

namespace {

// Restores the list of active templates when a render ends.
class ActiveMark {
public:
    explicit ActiveMark(RenderState& state) : state_(state), size_(state.active.size()) {}
    ~ActiveMark() { state_.active.resize(size_); }
    ActiveMark(const ActiveMark&) = delete;
    ActiveMark& operator=(const ActiveMark&) = delete;

private:
    RenderState& state_;
    std::size_t size_;
};

void render_body(const Body& body, Frame& frame, std::string& out) {
    for (const NodePtr& node : body) {
        try {
            node->render(frame, out);
        } catch (const Failure& e) {
            fail_at(frame.tpl.name(), node->line, e.what());
        }
        if (out.size() > kMaxSize) fail_at(frame.tpl.name(), node->line, "the page is larger than 64 MiB");
    }
}

void render_block(const Frame& site, const BlockChain& chain, std::size_t index, std::string& out) {
    Context scope(&site.scope);
    if (index + 1 < chain.size()) {
        scope.set("super", Value::function([&site, &chain, index](const Args&) {
            std::string html;
            render_block(site, chain, index + 1, html);
            return Value::safe(std::move(html));
        }));
    }
    Frame frame{site.state, *chain[index].second, site.blocks, scope};
    render_body(chain[index].first->body, frame, out);
}

// Loads the template that an include or extends names, and marks it active.
const Template& load_template(const Frame& frame, const ExprPtr& name_expr, std::string_view what) {
    const Value name_value = name_expr->eval(frame.scope);
    const std::string& name = need_string(name_value, "a template name");
    Loader* loader = frame.tpl.loader();
    if (!loader) throw Failure("cannot " + std::string(what) + " '" + name + "': this template has no loader");
    std::shared_ptr<const Template>& tpl = frame.state.loaded[{&frame.tpl, name}];
    try {
        if (!tpl) tpl = loader->load(name, frame.tpl.name());
    } catch (const TemplateNotFound& e) {
        throw Failure(e.what());
    }
    const auto& active = frame.state.active;
    for (auto it = active.begin(); it != active.end(); ++it) {
        if (*it != tpl.get()) continue;
        std::string cycle;
        for (; it != active.end(); ++it) cycle += (*it)->name() + " -> ";
        throw Failure(std::string(what) + " cycle: " + cycle + tpl->name());
    }
    if (active.size() >= kMaxTemplateDepth) {
        throw Failure("more than " + std::to_string(kMaxTemplateDepth) + " templates included or extended");
    }
    frame.state.active.push_back(tpl.get());
    return *tpl;
}

// Renders `tpl` and the templates it extends, in a new scope over `outer`.
void render_template(const Template& tpl, const Context& outer, RenderState& state, std::string& out) {
    const ActiveMark mark(state);
    Context scope(&outer);
    BlockChains blocks;
    for (const Template* current = &tpl;;) {
        const Program& program = current->program();
        for (const auto& [name, block] : program.blocks) blocks[name].emplace_back(block, current);
        if (!program.extends) {
            Frame frame{state, *current, blocks, scope};
            return render_body(program.body, frame, out);
        }
        const Template* parent = nullptr;
        Frame frame{state, *current, blocks, scope, true, &parent};
        render_body(program.body, frame, out);
        current = parent;  // set: extends is a top-level statement, which always runs
    }
}

Value call(const Value& callee, const Args& args, const std::string& label) {
    if (const Function* fn = callee.function()) return (*fn)(args);
    if (callee.is_undefined()) fail_undefined(callee);
    throw Failure("'" + label + "' is not callable (" + type_name(callee) + ")");
}

// object.name(...): a built-in method when the object has one, else a call of the attribute.
Value call_method_of(const Value& object, const AttrExpr& method, const Args& args) {
    Value result;
    if (call_method(object, method.attr, args, result)) return result;
    return call(get_attr(object, method.attr, method.label), args, method.label);
}

Value loop_object(std::size_t index, std::size_t length) {
    const auto i = static_cast<std::int64_t>(index);
    const auto n = static_cast<std::int64_t>(length);
    return Value::object({{"index", i + 1},
                          {"index0", i},
                          {"revindex", n - i},
                          {"revindex0", n - i - 1},
                          {"first", i == 0},
                          {"last", i == n - 1},
                          {"length", n}});
}

// Sets the loop variables of one item: the item itself, or the parts of a list item.
void bind_targets(const std::vector<std::string>& targets, const Value& item, Context& scope) {
    if (targets.size() == 1) return scope.set(targets[0], item);
    const Json* json = item.json();
    if (!json || !json->is_array() || json->size() != targets.size()) {
        throw Failure("cannot unpack " + type_name(item) + " into " + std::to_string(targets.size()) + " names");
    }
    for (std::size_t i = 0; i < targets.size(); ++i) scope.set(targets[i], Value(item.json_owner(), (*json)[i]));
}

}  // namespace

std::string render(const Template& tpl, const Context& context) {
    RenderState state;
    state.active.push_back(&tpl);
    std::string out;
    render_template(tpl, context, state, out);
    return out;
}

// ---- expressions

Args ArgExprs::eval(const Context& scope) const {
    Args args;
    args.positional.reserve(positional.size());
    for (const ExprPtr& e : positional) args.positional.push_back(e->eval(scope));
    for (const auto& [name, e] : named) args.named.emplace_back(name, e->eval(scope));
    return args;
}

Value NameExpr::eval(const Context& scope) const {
    const Value* found = scope.find(name);
    return found ? *found : Value::undefined(name);
}

Value AttrExpr::eval(const Context& scope) const { return get_attr(object->eval(scope), attr, label); }

Value ItemExpr::eval(const Context& scope) const { return get_item(object->eval(scope), key->eval(scope), label); }

Value CallExpr::eval(const Context& scope) const {
    // obj.name(...) is a built-in method when obj has one, else a call of the attribute
    if (const auto* method = dynamic_cast<const AttrExpr*>(callee.get())) {
        const Value object = method->object->eval(scope);
        return call_method_of(object, *method, args.eval(scope));
    }
    const Value fn = callee->eval(scope);
    return call(fn, args.eval(scope), callee->label);
}

Value FilterExpr::eval(const Context& scope) const { return filter(input->eval(scope), args.eval(scope)); }

Value TestExpr::eval(const Context& scope) const { return test(input->eval(scope)) != negated; }

Value UnaryExpr::eval(const Context& scope) const {
    const Value value = operand->eval(scope);
    return op == Op::not_ ? Value(!value.truthy()) : unary_op(op, value);
}

Value BinaryExpr::eval(const Context& scope) const {
    if (op == Op::and_ || op == Op::or_) {
        // like the scripting languages: the deciding operand itself, not a boolean
        Value left = lhs->eval(scope);
        return left.truthy() == (op == Op::or_) ? left : rhs->eval(scope);
    }
    return binary_op(op, lhs->eval(scope), rhs->eval(scope));
}

Value CompareExpr::eval(const Context& scope) const {
    Value left = first->eval(scope);
    for (const auto& [op, expr] : rest) {
        Value right = expr->eval(scope);
        if (!compare(op, left, right)) return false;
        left = std::move(right);
    }
    return true;
}

Value CondExpr::eval(const Context& scope) const {
    if (cond->eval(scope).truthy()) return then->eval(scope);
    return otherwise ? otherwise->eval(scope) : Value();
}

Value ListExpr::eval(const Context& scope) const {
    Json list = Json::array();
    for (const ExprPtr& item : items) list.push_back(to_json(item->eval(scope)));
    return list;
}

Value MapExpr::eval(const Context& scope) const {
    Json map = Json::object();
    for (const auto& [key, value] : items) {
        const Value k = key->eval(scope);
        map[need_string(k, "a map key")] = to_json(value->eval(scope));
    }
    return map;
}

// ---- statements

void TextNode::render(Frame& frame, std::string& out) const {
    if (!frame.child_pass) out += text;
}

void OutputNode::render(Frame& frame, std::string& out) const {
    if (!frame.child_pass) append_output(expr->eval(frame.scope), out);
}

void IfNode::render(Frame& frame, std::string& out) const {
    for (const auto& [cond, body] : branches) {
        if (cond->eval(frame.scope).truthy()) return render_body(body, frame, out);
    }
    render_body(otherwise, frame, out);
}

namespace {

// Renders the body of `node` `length` times; bind(scope) sets the loop variables of the next item.
template <typename Bind>
void run_loop(const ForNode& node, Frame& frame, std::string& out, std::size_t length, Bind bind) {
    if (length == 0) return render_body(node.otherwise, frame, out);
    Context scope(&frame.scope);
    Frame inner = frame.with_scope(scope);
    for (std::size_t i = 0; i < length; ++i) {
        scope.clear();
        bind(scope);
        if (node.reads_loop) scope.set("loop", loop_object(i, length));
        render_body(node.body, inner, out);
    }
}

}  // namespace

void ForNode::render(Frame& frame, std::string& out) const {
    Value iterated;
    if (items_of) {
        const Value object = items_of->object->eval(frame.scope);
        if (const Json* map = object.json(); map && map->is_object()) {
            return run_loop(*this, frame, out, map->size(), [&, it = map->begin()](Context& scope) mutable {
                scope.set(targets[0], Value(it.key()));
                scope.set(targets[1], Value(object.json_owner(), it.value()));
                ++it;
            });
        }
        iterated = call_method_of(object, *items_of, Args{});
    } else {
        iterated = iterable->eval(frame.scope);
    }
    const std::vector<Value> items = iterate(iterated);
    std::size_t i = 0;
    run_loop(*this, frame, out, items.size(), [&](Context& scope) { bind_targets(targets, items[i++], scope); });
}

void SetNode::render(Frame& frame, std::string&) const { frame.scope.set(name, value->eval(frame.scope)); }

void IncludeNode::render(Frame& frame, std::string& out) const {
    if (frame.child_pass) return;
    const ActiveMark mark(frame.state);
    render_template(load_template(frame, name, "include"), frame.scope, frame.state, out);
}

void ExtendsNode::render(Frame& frame, std::string&) const { *frame.parent = &load_template(frame, name, "extends"); }

void BlockNode::render(Frame& frame, std::string& out) const {
    if (!frame.child_pass) render_block(frame, frame.blocks.at(name), 0, out);
}

}  // namespace qv::web::detail
