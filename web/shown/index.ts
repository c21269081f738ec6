// What reaches the screen from outside the page, made fit to show: names and the core's texts
// (names.ts), file names (fileNames.ts), file types (fileTypes.ts), and whether a chat message
// is a voice message (voiceContent.ts). The rest of the page imports it from here.

export { cleanName, cleanShownText, NAME_PLACEHOLDER, SHOWN_TEXT_MAX, stripUnshown } from './names';
export { sanitizeFilename } from './fileNames';
export { mimeEssence, sniffMimeType } from './fileTypes';
export { isVoiceMessage, parseVoiceContent, record, type TypedMessage } from './voiceContent';
