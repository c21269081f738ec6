#!/usr/bin/env bash
# The document vault in the real desktop program under Xvfb against the stand-in core: uploads
# (picker and drop), previews, exports into the download folder (also from the PDF viewer's Save,
# never from a document's own SaveAs action), sharing with a second node, folders in both spaces,
# and no plaintext left on disk after preview, export, lock and unlock.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/test-env.sh
node --import tsx --test tests/desktop/vault.test.mjs
