/*
 * Fixes the exact text the assistant uses around and without an outside model: the system prompt,
 * the built-in replies, translated key names and the prompt limits. builtin_reply() is called
 * directly with a question and a track Context, and ask_with() then reaches the same helper
 * through the settings folder when the mode is default or unknown. The last test covers Unicode
 * lower-casing and character counting. Most expectations are whole strings, so a wording change
 * must be repeated here.
 */
#include "ai/ai.h"
#include "ai_fixtures.h"

#include <gtest/gtest.h>

using namespace kluva;
namespace kt = kluva::testing;
using namespace kluva::ai_cli;
using kluva::testing::TempDir;

namespace {

// A separate copy of the prompt's fixed part, so an accidental edit to the implementation's text
// fails the test. Adjacent literals join without a separator, which is why the pieces before the
// last end in a space.
constexpr std::string_view BASE =
    "You are Kluva AI, a concise musical co-pilot inside Kluva, a macOS bridge from AI music generators to GarageBand. "
    "Help with arrangement, key and tempo decisions, layering, mixing and GarageBand workflow. Answer in the user's "
    "language in at most 120 words.";

}

TEST(AiHelper, SystemPrompt)
{
    EXPECT_EQ(BASE.size(), 255u);
    EXPECT_EQ(system_prompt({}), BASE);
    // A format alone does not bring in the track sentence, while a tempo alone does. Its empty
    // fields then stay as gaps, as in "format , BPM 98, key .".
    EXPECT_EQ(system_prompt({ .format = "WAV" }), BASE);
    EXPECT_EQ(system_prompt({ .bpm = "98" }), std::string(BASE) + " Current track: file \"\", format , BPM 98, key .");
    // The file name goes in verbatim, with its inner quotes unescaped. Escaping for JSON happens
    // when the request body is built.
    EXPECT_EQ(system_prompt({ .file = "my \"song\".wav", .bpm = "120", .key = "C major", .format = "WAV", .lang = "de" }),
              std::string(BASE)
                  + " Current track: file \"my \"song\".wav\", format WAV, BPM 120, key C major. The Kluva interface is "
                    "set to German: reply in German.");
    EXPECT_EQ(system_prompt({ .lang = "ja" }), std::string(BASE) + " The Kluva interface is set to Japanese: reply in Japanese.");
    // Language codes are matched by exact case, so FR adds no language sentence.
    EXPECT_EQ(system_prompt({ .lang = "FR" }), BASE);
}

TEST(AiHelper, LanguageNames)
{
    EXPECT_EQ(language_name("fr"), "French");
    EXPECT_EQ(language_name("en"), "English");
    EXPECT_EQ(language_name("es"), "Spanish");
    EXPECT_EQ(language_name("de"), "German");
    EXPECT_EQ(language_name("ja"), "Japanese");
    EXPECT_EQ(language_name("pt"), std::nullopt);
    EXPECT_EQ(language_name("en-US"), std::nullopt);
    // The flag picks between the two texts: true gives the last argument, false the middle one.
    EXPECT_EQ(local_reply(true, "en", "fr"), "fr");
    EXPECT_EQ(local_reply(false, "en", "fr"), "en");
}

TEST(AiHelper, BuiltInAnswers)
{
    // The empty key shows up in the expected replies as a dangling separator before the closing
    // bracket.
    Context const track { .file = "a.wav", .bpm = "120", .key = "", .format = "", .lang = "" };
    Context const keyed { .file = "b.wav", .bpm = "90", .key = "A minor", .format = "", .lang = "" };
    struct Case {
        std::string prompt;
        Context context;
        std::string answer;
    };
    // With an empty lang the question's own words choose the language, so "QUEL TEMPO" gets
    // French. Some rows pin which topic wins when several could fit: "clipping" contains cli and
    // gets the connect answer instead of the peak advice, "Ma clé" gets the connect answer instead
    // of the musical key, and "openai?" gets the answer about opening GarageBand. Key names are
    // translated inside replies, so A minor becomes La mineur in French. With neither file nor
    // tempo, as in the Japanese key row, the bracketed track summary is left out.
    Case const cases[] = {
        { "Quel tempo ?", {}, "D\u00e9pose un morceau dans le Studio et je lirai son tempo." },
        { "what tempo", track,
          "Detected tempo (a.wav \u00b7 120 BPM \u00b7 ): 120 BPM. In GarageBand set Project \u2192 Tempo to 120 so loops "
          "and Smart Instruments lock to the grid." },
        { "QUEL TEMPO", track,
          "Tempo d\u00e9tect\u00e9 (a.wav \u00b7 120 BPM \u00b7 ) : 120 BPM. Dans GarageBand, r\u00e8gle Projet \u2192 "
          "Tempo sur 120 pour caler boucles et instruments intelligents." },
        { "TONALIT\u00c9 ?", keyed,
          "Tonalit\u00e9 d\u00e9tect\u00e9e (b.wav \u00b7 90 BPM \u00b7 La mineur) : La mineur. R\u00e8gle la m\u00eame "
          "tonalit\u00e9 dans GarageBand et garde tes m\u00e9lodies ajout\u00e9es dans cette gamme." },
        { "which key?", {}, "Drop a track in the Studio and I'll detect its key." },
        { "la gamme ?", { .lang = "fr" }, "D\u00e9pose un morceau dans le Studio et je d\u00e9tecterai sa tonalit\u00e9." },
        { "which scale", keyed,
          "Detected key (b.wav \u00b7 90 BPM \u00b7 A minor): A minor. Set the same key in GarageBand's project settings "
          "and keep added melodies inside it." },
        { "how do I avoid clipping?", {},
          "I'm the built-in Kluva helper. Open Connect AI in this panel to plug your own model: an API key (OpenAI, "
          "Anthropic, Gemini, xAI or a custom endpoint) or a CLI you're already logged into (codex, claude, gemini, "
          "ollama)." },
        { "Ma cl\u00e9", {},
          "Je suis l'assistant local de Kluva. Ouvre Connecter une IA dans ce panneau pour brancher ton propre "
          "mod\u00e8le : cl\u00e9 API (OpenAI, Anthropic, Gemini, xAI ou endpoint perso) ou CLI d\u00e9j\u00e0 "
          "connect\u00e9e (codex, claude, gemini, ollama)." },
        { "send midi", {},
          "Convert a .mid file in the Studio, then use Send to Virtual MIDI. Record the Kluva Virtual MIDI port on a "
          "software-instrument track in GarageBand." },
        { "et le MIDI, pourquoi ?", {},
          "Pr\u00e9pare un fichier MIDI dans le Studio, puis t\u00e9l\u00e9charge-le ou joue-le sur le port virtuel. "
          "Dans GarageBand, enregistre sur une piste d\u2019instrument logiciel." },
        { "my inbox", {},
          "Open Watched Folder, keep the default inbox or pick your own, and press Start. Every file you drop there is "
          "converted and indexed automatically." },
        { "le dossier", {},
          "Ouvre Dossier surveill\u00e9, garde l'inbox par d\u00e9faut ou choisis la tienne, puis D\u00e9marrer. Chaque "
          "fichier d\u00e9pos\u00e9 est converti et index\u00e9 automatiquement." },
        { "too LOUD", {},
          "Tick Normalize peak to \u22121 dBFS before converting: it leaves headroom so GarageBand's mix bus does not "
          "clip." },
        { "volume", { .lang = "fr" },
          "Coche Normaliser le pic \u00e0 \u22121 dBFS avant de convertir : cela laisse de la marge pour que le bus de "
          "GarageBand ne sature pas." },
        { "openai?", {},
          "After converting, press Open in GarageBand \u2014 the WAV lands on a new audio track at the detected tempo." },
        { "ouvrir", { .lang = "fr" },
          "Apr\u00e8s la conversion, demande l\u2019ouverture dans GarageBand, puis glisse le fichier WAV sur une piste "
          "audio." },
        { "hello", {},
          "I'm Kluva's built-in helper. Ask about tempo, key, MIDI, the watched folder or GarageBand \u2014 or connect "
          "your own AI model for full co-pilot answers." },
        { "hello", track,
          "I'm Kluva's built-in helper (a.wav \u00b7 120 BPM \u00b7 ). Ask about tempo, key, MIDI, the watched folder "
          "or GarageBand \u2014 or connect your own AI model for full co-pilot answers." },
        // The page's language wins over the question's.
        { "bonjour", { .lang = "de" },
          "Ich bin der eingebaute Kluva-Helfer. Frag mich nach Tempo, Tonart, MIDI, dem \u00fcberwachten Ordner oder "
          "GarageBand \u2013 oder verbinde dein eigenes KI-Modell f\u00fcr vollst\u00e4ndige Antworten." },
        { "welches Tempo hat der Track?", { .file = "a.wav", .bpm = "120", .key = "F# minor", .lang = "de" },
          "Erkanntes Tempo (a.wav \u00b7 120 BPM \u00b7 fis-Moll): 120 BPM. Stelle in GarageBand Projekt \u2192 Tempo "
          "auf 120, damit Loops und Smart Instruments im Raster bleiben." },
        { "\u00bfEn qu\u00e9 tonalidad est\u00e1?", { .file = "b.wav", .bpm = "90", .key = "A minor", .lang = "es" },
          "Tonalidad detectada (b.wav \u00b7 90 BPM \u00b7 La menor): La menor. Ajusta la misma tonalidad en los "
          "ajustes del proyecto de GarageBand y mant\u00e9n dentro de ella las melod\u00edas que a\u00f1adas." },
        { "キーは？", { .key = "Bb major", .lang = "ja" },
          "検出したキー\uff1a変ロ長調。GarageBand のプロジェクト設定で同じキーを選び、追加するメロディーもそのキーに収めましょう。" },
        { "音量が大きすぎる", { .lang = "ja" },
          "変換の前に「ピークを \u22121 dBFS にノーマライズ」をオンにすると、余裕が残り GarageBand のミックスバスがクリップしません。" },
        { "Wie verbinde ich mein Modell?", { .lang = "de" },
          "Ich bin der eingebaute Kluva-Helfer. \u00d6ffne die Verbindung des Assistenten in diesem Bereich, um dein "
          "eigenes Modell einzubinden: einen API-Schl\u00fcssel (OpenAI, Anthropic, Gemini, xAI oder ein eigener "
          "Endpunkt) oder eine CLI, bei der du schon angemeldet bist (codex, claude, gemini, ollama)." },
        { "mi carpeta", { .lang = "es" },
          "Abre Carpeta vigilada, deja la bandeja de entrada predeterminada o elige la tuya y pulsa Iniciar la escucha. "
          "Cada archivo que sueltes all\u00ed se convierte e indexa autom\u00e1ticamente." },
        { "hello", { .lang = "fr" },
          "Je suis l'assistant int\u00e9gr\u00e9 de Kluva. Demande-moi le tempo, la tonalit\u00e9, le MIDI, le dossier "
          "surveill\u00e9 ou GarageBand \u2014 ou connecte ton propre mod\u00e8le pour un vrai co-pilote." },
        // U+212A KELVIN SIGN lower-cases to an ASCII k.
        { "\u212aEY", {}, "Drop a track in the Studio and I'll detect its key." },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.prompt);
        EXPECT_EQ(builtin_reply(c.prompt, c.context), c.answer);
    }
}

TEST(AiHelper, KeyNamesInThePagesLanguage)
{
    struct Case {
        char const* key;
        char const* lang;
        char const* shown;
    };
    // German has its own note names: B natural is h and B flat is B, and the tonic is lower case
    // in minor, so F# minor becomes fis-Moll but C# major Cis-Dur. Japanese puts the accidental
    // before the note, 嬰 for sharp and 変 for flat. French and Spanish use syllables such as La and
    // Mi with ♯ or ♭. English, or no language, returns the key untouched.
    Case const cases[] = {
        { "A minor", "fr", "La mineur" },
        { "C major", "fr", "Do majeur" },
        { "F# minor", "fr", "Fa\u266f mineur" },
        { "Eb major", "es", "Mi\u266d mayor" },
        { "D minor", "es", "Re menor" },
        { "F# minor", "de", "fis-Moll" },
        { "C# major", "de", "Cis-Dur" },
        { "Eb major", "de", "Es-Dur" },
        { "Ab minor", "de", "as-Moll" },
        { "Bb major", "de", "B-Dur" },
        { "B minor", "de", "h-Moll" },
        { "A minor", "ja", "イ短調" },
        { "C# minor", "ja", "嬰ハ短調" },
        { "Bb major", "ja", "変ロ長調" },
        { "A minor", "en", "A minor" },
        { "A minor", "", "A minor" },
        // Not a key this system writes: kept as it is.
        { "", "fr", "" },
        { "H minor", "de", "H minor" },
        { "A dorian", "fr", "A dorian" },
        { "Ax minor", "fr", "Ax minor" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.lang);
        EXPECT_EQ(key_name(c.key, c.lang), c.shown);
    }
}

TEST(AiHelper, AskWithPromptLimits)
{
    TempDir dir;
    // 7999 + 1 = 8000 characters but 8001 bytes, since é takes two in UTF-8. Its acceptance shows
    // that the limit counts characters.
    std::string const ok = std::string(7999, 'x') + "\u00e9";
    // Trimming comes before the count: with the three spaces and the newline the text would have
    // 8004 characters and be refused.
    auto reply = ask_with(dir.path(), ok + "   \n", {});
    ASSERT_TRUE(reply.has_value()) << reply.error().text();
    EXPECT_EQ(reply->mode, "default");
    EXPECT_EQ(reply->label, "Default Kluva");
    // One more character goes over the limit. Whitespace trims to nothing and is refused with the
    // same message as an empty prompt.
    for (std::string const& bad : { ok + "y", std::string(" \t\n"), std::string() }) {
        auto refused = ask_with(dir.path(), bad, {});
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().text(), "Write a prompt of up to 8000 characters");
    }
    // An unknown mode in a hand-edited file falls back to the helper.
    kt::write_file(dir / "ai.json", "{\"mode\":\"magic\"}");
    reply = ask_with(dir.path(), "tempo", {});
    ASSERT_TRUE(reply.has_value());
    // The reply reports the stored mode unchanged, while its label and answer come from the
    // built-in helper.
    EXPECT_EQ(reply->mode, "magic");
    EXPECT_EQ(reply->label, "Default Kluva");
    EXPECT_EQ(reply->reply, "Drop a track in the Studio and I'll read its tempo for you.");
}

TEST(AiHelper, Lowercase)
{
    // U+0130 becomes two code points, i plus a combining dot, so the result can have more
    // characters than the input. The byte \xff is not valid UTF-8 and passes through as it is.
    EXPECT_EQ(lowercase("ABC \u00c9\u00c0 \u0130 \u03a3\u0391 \u212a \xff"), "abc \u00e9\u00e0 i\u0307 \u03c3\u03b1 k \xff");
    // The characters take 1, 2, 3, 4 and 1 bytes; the invalid byte counts as one character, so 11
    // bytes give 5.
    EXPECT_EQ(char_count("a\u00e9\u20ac\U0001F3B5\xff"), 5u);
    // Three characters span 1 + 2 + 3 = 6 bytes, so the cut is made by character and does not
    // split é or €.
    EXPECT_EQ(first_chars("a\u00e9\u20acz", 3), "a\u00e9\u20ac");
}
