// Compiled templates and the loaders that find, compile and cache them.
#include "web/template.h"

#include <system_error>

#include "common/files.h"
#include "web/template_internal.h"

namespace qv::web {

namespace fs = std::filesystem;

Template::Template(std::string name, std::string_view source, Loader* loader)
    : name_(std::move(name)),
      loader_(loader),
      program_(std::make_unique<const detail::Program>(detail::parse(name_, source))) {}

Template::~Template() = default;

std::shared_ptr<const Template> Template::from_file(const fs::path& file, std::string name, Loader* loader) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) {
        throw TemplateNotFound("template '" + name + "' not found: no file " + file.string());
    }
    // the time is taken before the read, so a change during the read shows on the next load
    const auto time = fs::last_write_time(file, ec);
    std::string source;
    try {
        source = qv::read_file(file);
    } catch (const qv::RuntimeError& e) {
        throw TemplateNotFound("template '" + name + "': " + e.what());
    }
    auto tpl = std::make_shared<Template>(std::move(name), source, loader);
    tpl->file_ = file;
    tpl->file_time_ = time;
    return tpl;
}

std::string Template::render(const Context& context) const { return detail::render(*this, context); }

Loader::Loader(fs::path root, LoaderOptions options)
    : root_(fs::absolute(root).lexically_normal()), options_(options) {
    if (!root_.has_filename() && root_.has_relative_path()) root_ = root_.parent_path();  // "/a/b/" -> "/a/b"
}

Loader::~Loader() = default;

std::shared_ptr<const Template> Loader::load(const std::string& name, const std::string& parent) {
    const std::lock_guard lock(mutex_);
    auto& names = resolved_[parent];
    if (const auto known = names.find(name); known != names.end()) {
        const auto it = cache_.find(known->second);
        if (it != cache_.end() && !(options_.auto_reload && is_stale(*it->second))) return it->second;
    }
    const std::string resolved = resolve_path(name, parent);
    const auto it = cache_.find(resolved);
    if (it != cache_.end() && !(options_.auto_reload && is_stale(*it->second))) {
        names.insert_or_assign(name, resolved);
        return it->second;
    }
    auto tpl = create_template(resolved);
    cache_.insert_or_assign(resolved, tpl);
    names.insert_or_assign(name, resolved);  // only names that found a template are kept
    return tpl;
}

bool Loader::is_stale(const Template& tpl) const {
    if (tpl.file().empty()) return false;
    std::error_code ec;
    const auto time = fs::last_write_time(tpl.file(), ec);
    return ec || time != tpl.file_time();
}

std::shared_ptr<const Template> Loader::create_template(const std::string& resolved) {
    return Template::from_file(file_under(root_, resolved), resolved, this);
}

fs::path Loader::file_under(const fs::path& root, const std::string& name) {
    // a NUL would cut the path that the system opens short of the one checked here
    if (name.find('\0') != std::string::npos) throw TemplateNotFound("template name with a NUL character");
    const fs::path file = (root / fs::path(name).relative_path()).lexically_normal();
    const fs::path inside = file.lexically_relative(root);
    if (inside.empty() || *inside.begin() == "..") {
        throw TemplateNotFound("template '" + name + "' is outside the template folder");
    }
    return file;
}

std::string FileLoader::resolve_relative(const fs::path& root, const std::string& name, const std::string& parent) {
    // "<string>"-like parents are not files, and "/name" means the root's name
    if (parent.empty() || parent.starts_with('<') || parent.starts_with('/') || name.starts_with('/')) return name;
    const fs::path file = ((root / parent).parent_path() / name).lexically_normal();
    const fs::path inside = file.lexically_relative(root);
    if (inside.empty() || *inside.begin() == "..") return name;
    return inside.generic_string();
}

std::string FileLoader::resolve_path(const std::string& name, const std::string& parent) {
    return resolve_relative(root(), name, parent);
}

}  // namespace qv::web
