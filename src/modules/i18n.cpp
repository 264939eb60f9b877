#include "modules/i18n.h"

#include <algorithm>
#include <regex>
#include <system_error>
#include <utility>

#include <boost/locale/generator.hpp>
#include <boost/locale/message.hpp>

#include "common/errors.h"

namespace qv {

namespace {

const Language* find_language(std::string_view code) {
    const auto it = std::find_if(LANGUAGES.begin(), LANGUAGES.end(),
                                 [code](const Language& language) { return language.code == code; });
    return it == LANGUAGES.end() ? nullptr : &*it;
}

// Key and source text of each entry of the data tables' language block; no text means
// the entry is always empty. The "DT:" prefix keeps these texts apart from the page
// texts in the catalogues.
using DtEntries = std::vector<std::pair<const char*, const char*>>;

const DtEntries kDtTexts = {
    {"processing", N_("DT:Processing...")},
    {"search", N_("DT:Search&nbsp;...")},
    {"lengthMenu", N_("DT:Display _MENU_ elements")},
    {"info", N_("DT:Display element _START_ to _END_ from _TOTAL_ elements")},
    {"infoEmpty", N_("DT:Nothing to display")},
    {"infoFiltered", N_("DT:filtered from _MAX_ total elements")},
    {"infoPostFix", nullptr},
    {"loadingRecords", N_("DT:Loading...")},
    {"zeroRecords", N_("DT:Nothing to display")},
    {"emptyTable", N_("DT:No data in the table")},
};
const DtEntries kDtPaginate = {
    {"first", N_("DT:First")},
    {"previous", N_("DT:Previous")},
    {"next", N_("DT:Next")},
    {"last", N_("DT:Last")},
};
const DtEntries kDtAria = {
    {"sortAscending", N_("DT:Sort by ascending order")},
    {"sortDescending", N_("DT:Sort by descending order")},
};

// One `key: "text",` line per entry; the last entry of a nested block has no comma.
void append_entries(std::string& out, const TranslateFn& translate, const DtEntries& entries,
                    bool comma_after_last) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& [key, text] = entries[i];
        const bool last = i + 1 == entries.size();
        out += key;
        out += ": \"";
        out += text ? translate(text) : std::string();
        out += (last && !comma_after_last) ? "\"\n" : "\",\n";
    }
}

// Boost.Locale looks catalogues up under the lower-case language and the upper-case
// region of a locale name, so only folders named that way can be loaded; other names
// in the catalogue folder (backups, editor files) are not catalogues.
bool is_language_code(const std::string& name) {
    static const std::regex pattern("[a-z]{2,3}(_[A-Z]{2}|_[0-9]{3})?");
    return std::regex_match(name, pattern);
}

std::filesystem::path catalogue_file(const std::filesystem::path& folder, const std::string& code,
                                     const std::string& domain) {
    return folder / code / "LC_MESSAGES" / (domain + ".mo");
}

}  // namespace

const std::array<Language, 23>& get_locales_list() {
    return LANGUAGES;
}

const nlohmann::ordered_json& get_locales_list_json() {
    static const nlohmann::ordered_json table = [] {
        auto built = nlohmann::ordered_json::object();
        for (const Language& language : LANGUAGES) {
            built[std::string(language.code)] = {language.label, language.flag};
        }
        return built;
    }();
    return table;
}

std::string get_label_from_locale(std::string_view code) {
    const Language* language = find_language(code);
    return std::string(language ? language->label : code);
}

std::string get_flag_from_locale(std::string_view code) {
    const Language* language = find_language(code);
    return std::string(language ? language->flag : code);
}

std::optional<std::string> get_spend_type(const TranslateFn& translate,
                                          const std::optional<std::string>& type) {
    if (!type) {
        return translate(N_("No protection"));
    }
    static const std::map<std::string, const char*, std::less<>> labels = {
        {"PIN", N_("PIN Code")},
        {"YUBICO", N_("YUBICO")},
        {"U2F", N_("U2F Token")},
    };
    const auto it = labels.find(*type);
    if (it == labels.end()) {
        return std::nullopt;
    }
    return translate(it->second);
}

std::string get_dt_language(const TranslateFn& translate) {
    std::string out = "   language: {\n";
    append_entries(out, translate, kDtTexts, true);
    out += "paginate: {\n";
    append_entries(out, translate, kDtPaginate, false);
    out += "},\n";
    out += "aria: {\n";
    append_entries(out, translate, kDtAria, false);
    out += "}\n";
    out += "}";
    return out;
}

std::string Translator::operator()(const std::string& text) const {
    // Asked through translate(), Boost.Locale gives a text without a translation back with
    // its non-ASCII characters removed (a no-break space, an accented name): the source
    // text is given back whole instead.
    using Facet = boost::locale::message_format<char>;
    if (std::has_facet<Facet>(locale_)) {
        if (const char* translated = std::use_facet<Facet>(locale_).get(0, nullptr, text.c_str())) return translated;
    }
    return text;
}

Catalogues::Catalogues(const std::filesystem::path& folder, const std::string& domain) {
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) {
        return;
    }
    boost::locale::generator generator;
    // Only the message catalogues are needed: the formatting facets would cost memory
    // and start-up time for nothing.
    generator.categories(boost::locale::message_facet);
    generator.add_messages_path(folder.string());
    generator.add_messages_domain(domain);
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string code = entry.path().filename().string();
        const auto file = catalogue_file(folder, code, domain);
        if (!is_language_code(code) || !std::filesystem::is_regular_file(file, error)) {
            continue;
        }
        try {
            // The encoding must be named: without it Boost.Locale assumes ASCII and
            // fails on the first translated text that is not.
            locales_.emplace(code, generator(code + ".UTF-8"));
        } catch (const std::exception& e) {
            throw RuntimeError("Cannot load the catalogue " + file.string() + ": " + e.what());
        }
    }
}

Translator Catalogues::translator(std::string_view code) const {
    const std::string_view language = code.substr(0, code.find('_'));
    for (const std::string_view candidate : {code, language, std::string_view("en")}) {
        const auto it = locales_.find(candidate);
        if (it != locales_.end()) {
            return Translator(it->first, it->second);
        }
    }
    return Translator();
}

std::vector<std::string> Catalogues::codes() const {
    std::vector<std::string> codes;
    for (const auto& [code, locale] : locales_) {
        codes.push_back(code);
    }
    return codes;
}

}  // namespace qv
