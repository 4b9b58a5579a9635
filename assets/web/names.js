// Names musicians know, in the page's language: keys ("La mineur", "fis-Moll",
// "イ短調") and formats ("MP3", "WAV 16 bits") instead of the analysis's
// letters and the decoders' codec ids.
'use strict';

/** Solfège names of the letters A to G. */
const NAME_SOLFEGE = {
  fr: ['La', 'Si', 'Do', 'Ré', 'Mi', 'Fa', 'Sol'],
  es: ['La', 'Si', 'Do', 'Re', 'Mi', 'Fa', 'Sol'],
};
const NAME_KANA = ['イ', 'ロ', 'ハ', 'ニ', 'ホ', 'ヘ', 'ト'];

/**
 * A detected key ("F# minor") as musicians of the language write it; a text
 * that is not such a key is returned as it is.
 * @param {string|null|undefined} raw
 * @param {string} [lang]  the page's language when omitted
 * @returns {string}
 */
function keyName(raw, lang) {
  const text = raw == null ? '' : String(raw);
  const m = /^([A-G])([#b]?) (major|minor)$/.exec(text);
  if (!m) return text;
  const code = lang || S.lang;
  const letter = m[1].charCodeAt(0) - 65;
  const sharp = m[2] === '#';
  const flat = m[2] === 'b';
  const minor = m[3] === 'minor';
  if (code === 'fr' || code === 'es') {
    const root = NAME_SOLFEGE[code][letter] + (sharp ? '♯' : flat ? '♭' : '');
    if (code === 'fr') return root + (minor ? ' mineur' : ' majeur');
    return root + (minor ? ' menor' : ' mayor');
  }
  if (code === 'de') {
    // German spells B as H and B flat as B, fuses the accidental into the
    // name (Fis, Es, As) and writes minor keys in lower case.
    let name = m[1] === 'B' ? 'H' : m[1];
    if (sharp) name += 'is';
    else if (flat) name = m[1] === 'B' ? 'B' : m[1] === 'E' || m[1] === 'A' ? m[1] + 's' : m[1] + 'es';
    return (minor ? name.toLowerCase() : name) + (minor ? '-Moll' : '-Dur');
  }
  if (code === 'ja') return (sharp ? '嬰' : flat ? '変' : '') + NAME_KANA[letter] + (minor ? '短調' : '長調');
  return text;
}

/** Codec ids of the decoders to the names on a musician's files. */
const NAME_CODECS = /** @type {Object<string,string>} */ ({
  mp3: 'MP3', aac: 'AAC', alac: 'Apple Lossless', flac: 'FLAC', vorbis: 'Ogg Vorbis', opus: 'Opus',
});

/**
 * A format as musicians name it: "MP3", "AAC", "FLAC", "WAV 16 bits",
 * "AIFF 24 bits", "WAV 24 bits" for a prepared result, "MIDI".
 * @param {string|null|undefined} format  the inspection's or the sidecar's format text
 * @param {string} [fileName]  tells WAV from AIFF for raw samples
 * @returns {string}
 */
function formatName(format, fileName) {
  const text = format == null ? '' : String(format);
  const codec = text.toLowerCase();
  if (NAME_CODECS[codec]) return NAME_CODECS[codec];
  const pcm = /^pcm_([suf])(\d+)(le|be)?$/.exec(codec);
  const prepared = /^wav · pcm (\d+)-bit$/.exec(codec);
  if (!pcm && !prepared) return text;
  const bits = pcm ? pcm[2] : prepared ? prepared[1] : '';
  const aiff = !!fileName && /\.aiff?$/i.test(fileName);
  const depth = pcm && pcm[1] === 'f' ? t('name.bits.float', { n: bits }) : t('name.bits', { n: bits });
  return (aiff ? 'AIFF' : 'WAV') + ' ' + depth;
}
