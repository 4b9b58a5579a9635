#include "ai/ai.h"

#include <initializer_list>
#include <span>

namespace kluva::ai_cli {

namespace {

constexpr std::size_t PROMPT_LIMIT = 8000;

constexpr std::string_view BASE_PROMPT =
    "You are Kluva AI, a concise musical co-pilot inside Kluva, a macOS bridge from AI music generators to "
    "GarageBand. Help with arrangement, key and tempo decisions, layering, mixing and GarageBand workflow. Answer in "
    "the user's language in at most 120 words.";

using Keywords = std::span<std::string_view const>;

// "mon " and "ma " end with a space on purpose: they are whole French words.
constexpr std::string_view FRENCH_WORDS[] = { "bonjour", "salut", "comment", "quel", "tonalit\u00e9", "convertir",
                                    "aide", "dossier", "pourquoi", "peux", "mon ", "ma " };
constexpr std::string_view CONNECTION[] = { "api key", "cl\u00e9 api", "cl\u00e9", "model", "mod\u00e8le",
                                  "connect", "cli", "codex", "claude", "ollama" };
constexpr std::string_view TEMPO[] = { "bpm", "tempo" };
constexpr std::string_view KEY[] = { "key", "tonalit\u00e9", "scale", "gamme" };
constexpr std::string_view MIDI[] = { "midi" };
constexpr std::string_view WATCH[] = { "watch", "folder", "dossier", "inbox" };
constexpr std::string_view LOUDNESS[] = { "normali", "loud", "peak", "volume", "clip" };
constexpr std::string_view GARAGEBAND[] = { "garageband", "open", "ouvr" };

bool matches(std::string_view text, Keywords keywords)
{
    for (auto keyword : keywords)
        if (text.find(keyword) != std::string_view::npos)
            return true;
    return false;
}

std::string join(std::initializer_list<std::string_view> pieces)
{
    std::string out;
    for (auto piece : pieces)
        out += piece;
    return out;
}

}

std::optional<std::string_view> language_name(std::string_view code)
{
    if (code == "fr")
        return "French";
    if (code == "en")
        return "English";
    if (code == "es")
        return "Spanish";
    if (code == "de")
        return "German";
    if (code == "ja")
        return "Japanese";
    return std::nullopt;
}

std::string_view local_reply(bool french, std::string_view english, std::string_view french_text)
{
    return french ? french_text : english;
}

std::string system_prompt(Context const& context)
{
    std::string prompt(BASE_PROMPT);
    if (!context.file.empty() || !context.bpm.empty() || !context.key.empty())
        prompt += join({ " Current track: file \"", context.file, "\", format ", context.format, ", BPM ", context.bpm,
                         ", key ", context.key, "." });
    if (auto language = language_name(context.lang))
        prompt += join({ " The Kluva interface is set to ", *language, ": reply in ", *language, "." });
    return prompt;
}

std::string builtin_reply(std::string_view prompt, Context const& context)
{
    std::string const text = lowercase(prompt);
    bool french;
    if (context.lang == "fr")
        french = true;
    else if (context.lang == "en" || context.lang == "es" || context.lang == "de" || context.lang == "ja")
        french = false;
    else
        french = matches(text, FRENCH_WORDS);

    std::string const summary = context.file.empty()
        ? std::string()
        : join({ " (", context.file, " \u00b7 ", context.bpm, " BPM \u00b7 ", context.key, ")" });
    std::string_view const bpm = context.bpm, key = context.key;

    if (matches(text, CONNECTION))
        return std::string(local_reply(
            french,
            "I'm the built-in Kluva helper. Open Connect AI in this panel to plug your own model: an API key (OpenAI, "
            "Anthropic, Gemini, xAI or a custom endpoint) or a CLI you're already logged into (codex, claude, gemini, "
            "ollama).",
            "Je suis l'assistant local de Kluva. Ouvre Connecter une IA dans ce panneau pour brancher ton propre "
            "mod\u00e8le : cl\u00e9 API (OpenAI, Anthropic, Gemini, xAI ou endpoint perso) ou CLI d\u00e9j\u00e0 "
            "connect\u00e9e (codex, claude, gemini, ollama)."));
    if (matches(text, TEMPO)) {
        if (bpm.empty())
            return std::string(local_reply(french, "Drop a track in the Studio and I'll read its tempo for you.",
                                           "D\u00e9pose un morceau dans le Studio et je lirai son tempo."));
        return french
            ? join({ "Tempo d\u00e9tect\u00e9", summary, " : ", bpm, " BPM. Dans GarageBand, r\u00e8gle Projet \u2192 Tempo sur ",
                     bpm, " pour caler boucles et instruments intelligents." })
            : join({ "Detected tempo", summary, ": ", bpm, " BPM. In GarageBand set Project \u2192 Tempo to ", bpm,
                     " so loops and Smart Instruments lock to the grid." });
    }
    if (matches(text, KEY)) {
        if (key.empty())
            return std::string(local_reply(french, "Drop a track in the Studio and I'll detect its key.",
                                           "D\u00e9pose un morceau dans le Studio et je d\u00e9tecterai sa tonalit\u00e9."));
        return french
            ? join({ "Tonalit\u00e9 d\u00e9tect\u00e9e", summary, " : ", key,
                     ". R\u00e8gle la m\u00eame tonalit\u00e9 dans GarageBand et garde tes m\u00e9lodies ajout\u00e9es dans "
                     "cette gamme." })
            : join({ "Detected key", summary, ": ", key,
                     ". Set the same key in GarageBand's project settings and keep added melodies inside it." });
    }
    if (matches(text, MIDI))
        return std::string(local_reply(
            french,
            "Convert a .mid file in the Studio, then use Send to Virtual MIDI. Record the Kluva Virtual MIDI port on a "
            "software-instrument track in GarageBand.",
            "Pr\u00e9pare un fichier MIDI dans le Studio, puis t\u00e9l\u00e9charge-le ou joue-le sur le port virtuel. Dans "
            "GarageBand, enregistre sur une piste d\u2019instrument logiciel."));
    if (matches(text, WATCH))
        return std::string(local_reply(
            french,
            "Open Watched Folder, keep the default inbox or pick your own, and press Start. Every file you drop there "
            "is converted and indexed automatically.",
            "Ouvre Dossier surveill\u00e9, garde l'inbox par d\u00e9faut ou choisis la tienne, puis D\u00e9marrer. Chaque "
            "fichier d\u00e9pos\u00e9 est converti et index\u00e9 automatiquement."));
    if (matches(text, LOUDNESS))
        return std::string(local_reply(
            french,
            "Tick Normalize peak to \u22121 dBFS before converting: it leaves headroom so GarageBand's mix bus does not "
            "clip.",
            "Coche Normaliser le pic \u00e0 \u22121 dBFS avant de convertir : cela laisse de la marge pour que le bus de "
            "GarageBand ne sature pas."));
    if (matches(text, GARAGEBAND))
        return std::string(local_reply(
            french,
            "After converting, press Open in GarageBand \u2014 the WAV lands on a new audio track at the detected tempo.",
            "Apr\u00e8s la conversion, demande l\u2019ouverture dans GarageBand, puis glisse le fichier WAV sur une piste "
            "audio."));
    return french
        ? join({ "Je suis l'assistant int\u00e9gr\u00e9 de Kluva", summary,
                 ". Demande-moi le tempo, la tonalit\u00e9, le MIDI, le dossier surveill\u00e9 ou GarageBand \u2014 ou "
                 "connecte ton propre mod\u00e8le pour un vrai co-pilote." })
        : join({ "I'm Kluva's built-in helper", summary,
                 ". Ask about tempo, key, MIDI, the watched folder or GarageBand \u2014 or connect your own AI model for "
                 "full co-pilot answers." });
}

Result<Reply> ask_with(fs::path const& state, std::string_view prompt, Context const& context)
{
    std::string_view const trimmed = trim(prompt);
    if (trimmed.empty() || char_count(trimmed) > PROMPT_LIMIT)
        return fail("Write a prompt of up to 8000 characters");
    Config const config = TRY(load(state));
    std::string answer;
    if (config.mode == "api")
        answer = TRY(api_call(state, config, system_prompt(context), trimmed));
    else if (config.mode == "cli")
        answer = TRY(cli_call(config, system_prompt(context), trimmed));
    else
        answer = builtin_reply(trimmed, context);
    return Reply { .reply = std::move(answer), .mode = config.mode, .label = label(config) };
}

}
