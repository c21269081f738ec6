/** Room for a 200 MB attachment in base64 inside an encrypted JSON message. */
export const MAX_BODY_BYTES = 320 * 1024 * 1024;
