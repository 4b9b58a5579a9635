/*
 * Answers a prompt, through the configured model or from fixed texts in five languages. ask_with
 * checks the prompt, loads the settings and chooses by mode: api_call and cli_call receive the
 * instructions built by system_prompt, and other modes go to builtin_reply. That function needs no
 * model; it picks a language and returns the text for the first keyword group found in the prompt,
 * so the order of its tests decides between overlapping topics. The Language enum, the Texts
 * tables and the code list in builtin_reply must keep the same language order.
 */
#include "ai/ai.h"

#include <array>
#include <initializer_list>
#include <span>

namespace kluva::ai_cli {

namespace {

// Counted in characters by ask_with. The error message there spells out the number, so the two
// must change together.
constexpr std::size_t PROMPT_LIMIT = 8000;

constexpr std::string_view BASE_PROMPT =
    "You are Kluva AI, a concise musical co-pilot inside Kluva, a macOS bridge from AI music generators to "
    "GarageBand. Help with arrangement, key and tempo decisions, layering, mixing and GarageBand workflow. Answer in "
    "the user's language in at most 120 words.";

using Keywords = std::span<std::string_view const>;

// "mon " and "ma " end with a space on purpose: they are whole French words.
constexpr std::string_view FRENCH_WORDS[] = { "bonjour", "salut", "comment", "quel", "tonalit\u00e9", "convertir",
                                    "aide", "dossier", "pourquoi", "peux", "mon ", "ma " };
// Entries are lower case because they are compared with a lowercased prompt, and they match inside
// words: "verbind" finds both "verbinden" and "verbindung", and "connect" finds "connecter".
constexpr std::string_view CONNECTION[] = { "api key", "cl\u00e9 api", "cl\u00e9", "model", "mod\u00e8le",
                                  "connect", "cli", "codex", "claude", "ollama", "clave", "conectar", "schl\u00fcssel",
                                  "verbind", "api キー", "apiキー", "モデル", "接続" };
// Each group also knows the everyday words of Spanish, German and Japanese,
// since the page may speak any of them.
constexpr std::string_view TEMPO[] = { "bpm", "tempo", "テンポ" };
// "key" also occurs within "api key", which is why builtin_reply tests CONNECTION before this
// group.
constexpr std::string_view KEY[] = { "key", "tonalit\u00e9", "scale", "gamme", "tonalidad", "escala", "tonart",
    "tonleiter", "キー", "調性" };
constexpr std::string_view MIDI[] = { "midi" };
// "dossier" is in FRENCH_WORDS too: there it hints at the language, here it selects the topic.
constexpr std::string_view WATCH[] = { "watch", "folder", "dossier", "inbox", "carpeta", "ordner", "フォルダ" };
// "normali" is cut short so that it covers "normalize", "normaliser" and "normalisieren".
constexpr std::string_view LOUDNESS[] = { "normali", "loud", "peak", "volume", "clip", "volumen", "laut", "pegel",
    "音量", "ピーク", "音割れ" };
// "open" and its translations are very general words, so this group is tested last, after the more
// specific topics had their chance.
constexpr std::string_view GARAGEBAND[] = { "garageband", "open", "ouvr", "abrir", "abre", "\u00f6ffne", "開" };

// A plain substring search with no regard for word boundaries. An empty keyword would match every
// prompt, so the lists must not contain one.
bool matches(std::string_view text, Keywords keywords)
{
    for (auto keyword : keywords)
        if (text.find(keyword) != std::string_view::npos)
            return true;
    return false;
}

// Adds no separators, so the pieces carry their own spaces and punctuation.
std::string join(std::initializer_list<std::string_view> pieces)
{
    std::string out;
    for (auto piece : pieces)
        out += piece;
    return out;
}

}

// Gives the English name, since it is inserted into the English system prompt. An unknown or empty
// code gives nothing, and the prompt then has no language sentence.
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

// The English text comes first here, the reverse of the order in Texts.
std::string_view local_reply(bool french, std::string_view english, std::string_view french_text)
{
    return french ? french_text : english;
}

// Starts from the fixed instructions and appends what is known about the track and the interface
// language.
std::string system_prompt(Context const& context)
{
    std::string prompt(BASE_PROMPT);
    // One known value among file, tempo and key is enough to add the sentence; a format alone is
    // not.
    if (!context.file.empty() || !context.bpm.empty() || !context.key.empty())
        prompt += join({ " Current track: file \"", context.file, "\", format ", context.format, ", BPM ", context.bpm,
                         ", key ", context.key, "." });
    // Names the language twice to make the request explicit. Without it, the base prompt's "the
    // user's language" leaves the choice to the model.
    if (auto language = language_name(context.lang))
        prompt += join({ " The Kluva interface is set to ", *language, ": reply in ", *language, "." });
    return prompt;
}

namespace {

// The values serve as indexes into Texts and into the code list in builtin_reply, so reordering
// them would pair answers with the wrong language.
enum class Language { French, English, Spanish, German, Japanese };

// One answer in the five languages, in that order.
using Texts = std::array<std::string_view, 5>;

// A Texts table with fewer than five entries still compiles, and the missing ones come back as
// empty strings. A new language therefore needs a text in every table.
std::string_view in(Language language, Texts const& texts) { return texts[static_cast<std::size_t>(language)]; }

// The interface language decides when it is one of the five. Otherwise the prompt's own words are
// examined, but only to tell French from English; the other three languages are reached through
// lang alone.
Language reply_language(std::string_view lang, std::string_view lowered)
{
    if (lang == "fr")
        return Language::French;
    if (lang == "en")
        return Language::English;
    if (lang == "es")
        return Language::Spanish;
    if (lang == "de")
        return Language::German;
    if (lang == "ja")
        return Language::Japanese;
    return matches(lowered, FRENCH_WORDS) ? Language::French : Language::English;
}

}

// Translates names such as "F# minor" into the notation of the given language. Input that does not
// have the expected form comes back unchanged, including an empty key, which builtin_reply relies
// on to detect that no key is known.
std::string key_name(std::string_view key, std::string_view lang)
{
    bool const minor = key.ends_with(" minor");
    if (!minor && !key.ends_with(" major"))
        return std::string(key);
    // Both suffixes, " minor" and " major", are six characters long including the space, so "F#
    // minor" leaves "F#".
    std::string_view root = key.substr(0, key.size() - 6);
    // A root is a capital A to G with at most one more character; checking the letter here keeps
    // the table indexes below within 0 to 6.
    if (root.empty() || root.size() > 2 || root[0] < 'A' || root[0] > 'G')
        return std::string(key);
    // One means sharp, minus one flat and zero natural. Two marks a second character that is
    // neither '#' nor 'b', and the next test rejects it.
    int const accidental = root.size() == 1 ? 0 : root[1] == '#' ? 1 : root[1] == 'b' ? -1 : 2;
    if (accidental == 2)
        return std::string(key);
    // Counts from A, so the tables below begin with the names for A, not C. F gives 5, which is
    // "Fa" in both the French and the Spanish table.
    std::size_t const letter = static_cast<std::size_t>(root[0] - 'A');
    if (lang == "fr" || lang == "es") {
        constexpr std::array<std::string_view, 7> FR { "La", "Si", "Do", "R\u00e9", "Mi", "Fa", "Sol" };
        constexpr std::array<std::string_view, 7> ES { "La", "Si", "Do", "Re", "Mi", "Fa", "Sol" };
        // For "F# minor" this builds "Fa♯", which then becomes "Fa♯ mineur" or "Fa♯ menor".
        std::string out(lang == "fr" ? FR[letter] : ES[letter]);
        out += accidental > 0 ? "\u266f" : accidental < 0 ? "\u266d" : "";
        if (lang == "fr")
            return out + (minor ? " mineur" : " majeur");
        return out + (minor ? " menor" : " mayor");
    }
    if (lang == "de") {
        // German spells B as H, B flat as B, and fuses the accidental into
        // the name: Fis, Es, As, Cis. Minor keys are written in lower case.
        std::string name(1, root[0] == 'B' ? 'H' : root[0]);
        if (accidental > 0)
            name += "is";
        else if (accidental < 0)
            name = root[0] == 'B' ? "B" : root[0] == 'E' || root[0] == 'A' ? name + "s" : name + "es";
        // Only the first letter needs lowering because the endings are lower case already, so
        // "Fis" becomes "fis-Moll".
        if (minor)
            name[0] = static_cast<char>(name[0] - 'A' + 'a');
        return name + (minor ? "-Moll" : "-Dur");
    }
    if (lang == "ja") {
        constexpr std::array<std::string_view, 7> KANA { "イ", "ロ", "ハ", "ニ", "ホ", "ヘ", "ト" };
        // In Japanese the accidental stands before the note, so it starts the string: "F# minor"
        // becomes 嬰ヘ短調.
        std::string out(accidental > 0 ? "嬰" : accidental < 0 ? "変" : "");
        out += KANA[letter];
        return out + (minor ? "短調" : "長調");
    }
    // English and unknown languages keep the original spelling.
    return std::string(key);
}

// Tests the keyword groups one after the other and returns at the first match, so a prompt that
// touches two topics gets one answer. Asking about tempo and key together gives the tempo reply.
std::string builtin_reply(std::string_view prompt, Context const& context)
{
    std::string const text = lowercase(prompt);
    Language const language = reply_language(context.lang, text);
    // Turns the chosen Language back into a code for key_name. context.lang would not do, because
    // it may be empty or unknown when the language was guessed from the prompt.
    char const* const code[] = { "fr", "en", "es", "de", "ja" };
    std::string const key = key_name(context.key, code[static_cast<std::size_t>(language)]);

    // Begins with a space so that it can follow a heading directly, as in " (song.wav · 120 BPM ·
    // A minor)". Without a file it is empty and the sentence closes up around it.
    std::string const summary = context.file.empty()
        ? std::string()
        : join({ " (", context.file, " \u00b7 ", context.bpm, " BPM \u00b7 ", key, ")" });
    std::string_view const bpm = context.bpm;
    // French, English and Spanish put a space before the colon in different
    // ways; Japanese uses the full-width colon and full stop.
    Texts const colon { " : ", ": ", ": ", ": ", "\uff1a" };
    std::string_view const said = in(language, colon);

    // Comes first because its phrases contain words of later groups: "api key" would otherwise be
    // taken for a question about the musical key.
    if (matches(text, CONNECTION))
        return std::string(in(language, Texts {
            "Je suis l'assistant local de Kluva. Ouvre Connecter une IA dans ce panneau pour brancher ton propre "
            "mod\u00e8le : cl\u00e9 API (OpenAI, Anthropic, Gemini, xAI ou endpoint perso) ou CLI d\u00e9j\u00e0 "
            "connect\u00e9e (codex, claude, gemini, ollama).",
            "I'm the built-in Kluva helper. Open Connect AI in this panel to plug your own model: an API key (OpenAI, "
            "Anthropic, Gemini, xAI or a custom endpoint) or a CLI you're already logged into (codex, claude, gemini, "
            "ollama).",
            "Soy el asistente integrado de Kluva. Abre la conexi\u00f3n del asistente en este panel para usar tu propio "
            "modelo: una clave API (OpenAI, Anthropic, Gemini, xAI o un endpoint propio) o una CLI en la que ya hayas "
            "iniciado sesi\u00f3n (codex, claude, gemini, ollama).",
            "Ich bin der eingebaute Kluva-Helfer. \u00d6ffne die Verbindung des Assistenten in diesem Bereich, um dein "
            "eigenes Modell einzubinden: einen API-Schl\u00fcssel (OpenAI, Anthropic, Gemini, xAI oder ein eigener "
            "Endpunkt) oder eine CLI, bei der du schon angemeldet bist (codex, claude, gemini, ollama).",
            "Kluva 内蔵アシスタントです。このパネルの「アシスタントの接続」から自分のモデルを使えます。API キー"
            "（OpenAI、Anthropic、Gemini、xAI、または独自のエンドポイント）か、ログイン済みの CLI（codex、claude、"
            "gemini、ollama）を選んでください。" }));
    // With no tempo known, the reply asks for a track instead of printing a sentence with a gap in
    // it.
    if (matches(text, TEMPO)) {
        if (bpm.empty())
            return std::string(in(language, Texts {
                "D\u00e9pose un morceau dans le Studio et je lirai son tempo.",
                "Drop a track in the Studio and I'll read its tempo for you.",
                "Suelta una pista en el Studio y leer\u00e9 su tempo.",
                "Zieh einen Track ins Studio, dann lese ich sein Tempo.",
                "スタジオに曲をドロップすると、テンポを読み取ります。" }));
        Texts const head { "Tempo d\u00e9tect\u00e9", "Detected tempo", "Tempo detectado", "Erkanntes Tempo", "検出したテンポ" };
        // Kept apart from the heading and the ending because the tempo appears on both sides of
        // it, and each language places its words differently around the number.
        Texts const middle { " BPM. Dans GarageBand, r\u00e8gle Projet \u2192 Tempo sur ",
            " BPM. In GarageBand set Project \u2192 Tempo to ",
            " BPM. En GarageBand, ajusta Proyecto \u2192 Tempo a ",
            " BPM. Stelle in GarageBand Projekt \u2192 Tempo auf ",
            " BPM。GarageBand のプロジェクト \u2192 テンポを " };
        Texts const tail { " pour caler boucles et instruments intelligents.",
            " so loops and Smart Instruments lock to the grid.",
            " para que los loops y los instrumentos inteligentes se ajusten a la rejilla.",
            ", damit Loops und Smart Instruments im Raster bleiben.",
            " に設定すると、ループとスマート音源がグリッドに揃います。" };
        // With tempo 120, no file and English, this reads "Detected tempo: 120 BPM. In GarageBand
        // set Project → Tempo to 120 so loops and Smart Instruments lock to the grid."
        return join({ in(language, head), summary, said, bpm, in(language, middle), bpm, in(language, tail) });
    }
    if (matches(text, KEY)) {
        if (key.empty())
            return std::string(in(language, Texts {
                "D\u00e9pose un morceau dans le Studio et je d\u00e9tecterai sa tonalit\u00e9.",
                "Drop a track in the Studio and I'll detect its key.",
                "Suelta una pista en el Studio y detectar\u00e9 su tonalidad.",
                "Zieh einen Track ins Studio, dann erkenne ich seine Tonart.",
                "スタジオに曲をドロップすると、キーを検出します。" }));
        Texts const head { "Tonalit\u00e9 d\u00e9tect\u00e9e", "Detected key", "Tonalidad detectada", "Erkannte Tonart",
            "検出したキー" };
        Texts const tail {
            ". R\u00e8gle la m\u00eame tonalit\u00e9 dans GarageBand et garde tes m\u00e9lodies ajout\u00e9es dans cette "
            "gamme.",
            ". Set the same key in GarageBand's project settings and keep added melodies inside it.",
            ". Ajusta la misma tonalidad en los ajustes del proyecto de GarageBand y mant\u00e9n dentro de ella las "
            "melod\u00edas que a\u00f1adas.",
            ". Stelle dieselbe Tonart in den Projekteinstellungen von GarageBand ein und halte neue Melodien darin.",
            "。GarageBand のプロジェクト設定で同じキーを選び、追加するメロディーもそのキーに収めましょう。" };
        // Uses the translated key, so a German reply for "F# minor" says "Erkannte Tonart:
        // fis-Moll" when no file is named.
        return join({ in(language, head), summary, said, key, in(language, tail) });
    }
    // This topic and the three after it are fixed instructions that use no track data, so they
    // read the same with or without a loaded file.
    if (matches(text, MIDI))
        return std::string(in(language, Texts {
            "Pr\u00e9pare un fichier MIDI dans le Studio, puis t\u00e9l\u00e9charge-le ou joue-le sur le port virtuel. "
            "Dans GarageBand, enregistre sur une piste d\u2019instrument logiciel.",
            "Convert a .mid file in the Studio, then use Send to Virtual MIDI. Record the Kluva Virtual MIDI port on a "
            "software-instrument track in GarageBand.",
            "Prepara un archivo .mid en el Studio y usa Enviar a GarageBand (MIDI). En GarageBand, graba el puerto "
            "Kluva Virtual MIDI en una pista de instrumento de software.",
            "Bereite eine .mid-Datei im Studio vor und nutze \u201eAn GarageBand senden (MIDI)\u201c. Nimm in "
            "GarageBand den Port Kluva Virtual MIDI auf einer Software-Instrument-Spur auf.",
            "スタジオで .mid ファイルを準備し、「GarageBandへ送る（MIDI）」を使います。GarageBand ではソフトウェア"
            "音源トラックで Kluva Virtual MIDI ポートを録音してください。" }));
    // Tested before GARAGEBAND, so "open the watch folder" is answered here despite containing
    // "open".
    if (matches(text, WATCH))
        return std::string(in(language, Texts {
            "Ouvre Dossier surveill\u00e9, garde l'inbox par d\u00e9faut ou choisis la tienne, puis D\u00e9marrer. "
            "Chaque fichier d\u00e9pos\u00e9 est converti et index\u00e9 automatiquement.",
            "Open Watched Folder, keep the default inbox or pick your own, and press Start. Every file you drop there "
            "is converted and indexed automatically.",
            "Abre Carpeta vigilada, deja la bandeja de entrada predeterminada o elige la tuya y pulsa Iniciar la "
            "escucha. Cada archivo que sueltes all\u00ed se convierte e indexa autom\u00e1ticamente.",
            "\u00d6ffne \u201e\u00dcberwachter Ordner\u201c, behalte den Standard-Eingang oder w\u00e4hle deinen eigenen "
            "und dr\u00fccke \u201e\u00dcberwachen starten\u201c. Jede Datei, die du dort ablegst, wird automatisch "
            "umgewandelt und katalogisiert.",
            "「監視フォルダー」を開き、既定の受信フォルダーのままか自分のフォルダーを選んで「監視を開始」を押します。"
            "そこに置いたファイルは自動で変換され、カタログに登録されます。" }));
    if (matches(text, LOUDNESS))
        return std::string(in(language, Texts {
            "Coche Normaliser le pic \u00e0 \u22121 dBFS avant de convertir : cela laisse de la marge pour que le bus "
            "de GarageBand ne sature pas.",
            "Tick Normalize peak to \u22121 dBFS before converting: it leaves headroom so GarageBand's mix bus does not "
            "clip.",
            "Marca Normalizar el pico a \u22121 dBFS antes de convertir: deja margen para que el bus de mezcla de "
            "GarageBand no sature.",
            "Aktiviere \u201eSpitze auf \u22121 dBFS normalisieren\u201c vor dem Umwandeln: So bleibt Headroom, und "
            "GarageBands Summe \u00fcbersteuert nicht.",
            "変換の前に「ピークを \u22121 dBFS にノーマライズ」をオンにすると、余裕が残り GarageBand のミックスバスが"
            "クリップしません。" }));
    if (matches(text, GARAGEBAND))
        return std::string(in(language, Texts {
            "Apr\u00e8s la conversion, demande l\u2019ouverture dans GarageBand, puis glisse le fichier WAV sur une piste "
            "audio.",
            "After converting, press Open in GarageBand \u2014 the WAV lands on a new audio track at the detected tempo.",
            "Despu\u00e9s de convertir, pulsa Abrir en GarageBand: el WAV llega a una nueva pista de audio al tempo "
            "detectado.",
            "Dr\u00fccke nach dem Umwandeln \u201eIn GarageBand \u00f6ffnen\u201c \u2013 die WAV-Datei landet auf einer "
            "neuen Audiospur im erkannten Tempo.",
            "変換後に「GarageBandで開く」を押すと、WAV が検出したテンポで新しいオーディオトラックに入ります。" }));
    // Reached when no group matched. The reply introduces the helper and lists topics it knows, so
    // that the user can ask again with a word that matches.
    Texts const head { "Je suis l'assistant int\u00e9gr\u00e9 de Kluva", "I'm Kluva's built-in helper",
        "Soy el asistente integrado de Kluva", "Ich bin der eingebaute Kluva-Helfer", "Kluva 内蔵アシスタントです" };
    Texts const tail {
        ". Demande-moi le tempo, la tonalit\u00e9, le MIDI, le dossier surveill\u00e9 ou GarageBand \u2014 ou connecte "
        "ton propre mod\u00e8le pour un vrai co-pilote.",
        ". Ask about tempo, key, MIDI, the watched folder or GarageBand \u2014 or connect your own AI model for full "
        "co-pilot answers.",
        ". Preg\u00fantame por el tempo, la tonalidad, el MIDI, la carpeta vigilada o GarageBand, o conecta tu propio "
        "modelo de IA para respuestas completas.",
        ". Frag mich nach Tempo, Tonart, MIDI, dem \u00fcberwachten Ordner oder GarageBand \u2013 oder verbinde dein "
        "eigenes KI-Modell f\u00fcr vollst\u00e4ndige Antworten.",
        "。テンポ、キー、MIDI、監視フォルダー、GarageBand について聞いてください。自分の AI モデルを接続すれば、"
        "本格的な相談もできます。" };
    // There is no colon here: the endings start with their own full stop, which closes the heading
    // and the optional track summary.
    return join({ in(language, head), summary, in(language, tail) });
}

// The entry point for one question. Failures from loading the settings or from the model are
// returned to the caller; there is no silent fallback to the built-in replies.
Result<Reply> ask_with(fs::path const& state, std::string_view prompt, Context const& context)
{
    std::string_view const trimmed = trim(prompt);
    // The length is measured after trimming, so surrounding blanks do not count, and a prompt made
    // of blanks alone is refused.
    if (trimmed.empty() || char_count(trimmed) > PROMPT_LIMIT)
        return fail("Write a prompt of up to 8000 characters");
    // Settings are read afresh for each question, so a saved change applies to the next one.
    Config const config = TRY(load(state));
    std::string answer;
    if (config.mode == "api")
        answer = TRY(api_call(state, config, system_prompt(context), trimmed));
    else if (config.mode == "cli")
        answer = TRY(cli_call(config, system_prompt(context), trimmed));
    else
        answer = builtin_reply(trimmed, context);
    // Mode and label travel with the answer so that the caller can show what produced it.
    return Reply { .reply = std::move(answer), .mode = config.mode, .label = label(config) };
}

}
