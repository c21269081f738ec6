// The opening of a document envelope's content with its data key, in about the memory of the
// content itself: the sealed bytes are decoded from the envelope's base64 over that base64, the
// content is opened slice by slice (gcmSlices.ts), and the file's base64 in each opened slice is
// decoded at once over the sealed bytes already read. The file ends as the start of the sealed
// content's buffer; no opened text of the whole content exists, and nothing of the file is
// used before the content's tag is verified.

import { Base64Decoder, base64ToBytes } from '../bytes/base64';
import { aesGcmOpen } from '../cipher/aesGcm';
import { decodeBase64Bytes, decodeBase64Text } from './base64Slices';
import { openInSlices } from './gcmSlices';
import { step } from './marks';

/**
 * An envelope's content opened with its data key: the sealed base64 (text, or its ASCII bytes,
 * which are decoded over themselves) decoded and opened as openSealedContent does.
 */
export async function openEnvelopeContent(dataKey: Uint8Array, nonce: string | null, ciphertext: string | Uint8Array | null): Promise<Uint8Array> {
  const sealed = ciphertext instanceof Uint8Array ? await decodeBase64Bytes(ciphertext) : await decodeBase64Text(ciphertext);
  step('decoded');
  return openSealedContent(dataKey, nonce, sealed);
}

/**
 * A content's sealed bytes opened with its data key and the file's base64 decoded, over the
 * sealed bytes: the file is the start of `sealed`, whose rest is zero-filled; a content whose tag
 * does not match leaves `sealed` zero-filled. Without the web view's cipher the content is opened
 * whole by the cipher library, and the file decoded over the opened text. The key and nonce are
 * the format's (the crypto service checks them first: a key of 16, 24 or 32 bytes, a 12-byte nonce).
 */
export async function openSealedContent(dataKey: Uint8Array, nonce: string | null, sealed: Uint8Array): Promise<Uint8Array> {
  const nonceBytes = base64ToBytes(nonce);
  const decoder = new Base64Decoder(sealed);
  let sliced: boolean;
  try {
    sliced = await openInSlices(dataKey, nonceBytes, sealed, (opened) => decoder.push(opened));
  } catch (err) {
    // Decoded before the tag was found wrong: not a byte of it stays.
    sealed.fill(0);
    throw err;
  }
  if (!sliced) {
    // Where the web view's cipher is missing or refuses the key or the nonce: the content whole,
    // by the cipher library (the opened text beside the content, the thread held while it runs).
    const opened = await aesGcmOpen(dataKey, nonceBytes, sealed);
    step('opened');
    const bytes = await decodeBase64Bytes(opened);
    step('content-decoded');
    return bytes;
  }
  step('opened');
  const length = decoder.finish();
  sealed.fill(0, length);
  step('content-decoded');
  return sealed.subarray(0, length);
}
