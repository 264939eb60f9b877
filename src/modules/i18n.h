#pragma once
// Localisation: the language table of the language menu, the labels of the spend
// protection types, the language block of the data tables, and the gettext catalogues
// through which every page text is translated.
//
// Texts are marked for scripts/extract-messages in three ways: tr("...") in page
// handlers, N_("...") for texts kept in tables and translated later, and _("...") in
// templates and crystals.
#include <array>
#include <filesystem>
#include <functional>
#include <locale>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// Marks a text for extraction without translating it; the text is translated where it
// is shown.
#ifndef N_
#define N_(text) text
#endif

namespace qv {

// Translates one source text; gives the text back unchanged when it has no translation.
using TranslateFn = std::function<std::string(const std::string&)>;

struct Language {
    std::string_view code;
    std::string_view label;  // shown as it stands, never translated
    std::string_view flag;   // names the flag picture of the theme
};

// In the order of the language menu. "*" is the automatic choice.
inline constexpr std::array<Language, 23> LANGUAGES{{
    {"*", "Auto", "Auto"},
    {"cn", "Chinese", "cn"},
    {"cs", "Czech", "cz"},
    {"de", "German", "de"},
    {"el", "Greek", "gr"},
    {"en", "English", "us"},
    {"es", "Spanish", "es"},
    {"fi", "Finish", "fi"},
    {"fr", "French", "fr"},
    {"hi", "Hindi", "hi"},
    {"hu", "Hungarian", "hu"},
    {"id", "Indonesian", "id"},
    {"it", "Italian", "it"},
    {"jp", "Japanese", "jp"},
    {"ko", "Korean", "kr"},
    {"nl", "Dutch", "nl"},
    {"no", "Norsk", "no"},
    {"pl", "Polish", "pl"},
    {"br", "Brazilian pt", "br"},
    {"ro", "Romanian", "ro"},
    {"ru", "Russian", "ru"},
    {"sr", "Serbian", "sr"},
    {"tr", "Turkish", "tr"},
}};

const std::array<Language, 23>& get_locales_list();
// The same table for templates: {code: [label, flag], ...} in menu order; built once.
const nlohmann::ordered_json& get_locales_list_json();

// The table's label / flag code, or the code itself when the table lacks it.
std::string get_label_from_locale(std::string_view code);
std::string get_flag_from_locale(std::string_view code);

// The translated label of a spend protection type: no type means "No protection";
// an unknown type has no label.
std::optional<std::string> get_spend_type(const TranslateFn& translate,
                                          const std::optional<std::string>& type);

// The "language" entry of a data table's options, as JavaScript object text. The
// translations go between double quotes unescaped, so catalogues must not put double
// quotes into the "DT:" texts.
std::string get_dt_language(const TranslateFn& translate);

// The translate function of one locale; cheap to copy, safe to share between threads,
// and independent of the Catalogues it came from once made.
class Translator {
public:
    // The source language: every text is given back as it is.
    Translator() : Translator("en", std::locale::classic()) {}

    std::string operator()(const std::string& text) const;

    // The code whose catalogue serves this translator ("en" when none does).
    const std::string& code() const { return code_; }

private:
    friend class Catalogues;
    Translator(std::string code, std::locale locale) : code_(std::move(code)), locale_(std::move(locale)) {}

    std::string code_;
    std::locale locale_;  // without a message catalogue it gives the source texts
};

// The gettext catalogues of every language, loaded once from a folder laid out as
// <code>/LC_MESSAGES/<domain>.mo. No process locale is read or changed, and no system
// locale needs to be installed. After construction the object is read-only, so
// translators may be used from any thread.
class Catalogues {
public:
    // Loads every catalogue in `folder`. A missing folder gives no catalogues (every
    // page shows the source texts); a catalogue that cannot be read fails with a
    // RuntimeError naming its file. Sub-folders whose names are not language codes
    // ("de", "pt_BR") are ignored.
    explicit Catalogues(const std::filesystem::path& folder, const std::string& domain = "messages");

    Catalogues(const Catalogues&) = delete;
    Catalogues& operator=(const Catalogues&) = delete;

    // The translator of a requested code: its own catalogue, else that of its language
    // part (before "_"), else English, which is the source text unless an "en"
    // catalogue exists.
    Translator translator(std::string_view code) const;

    // The codes that have a catalogue, sorted.
    std::vector<std::string> codes() const;

private:
    std::map<std::string, std::locale, std::less<>> locales_;
};

}  // namespace qv
