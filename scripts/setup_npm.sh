#!/bin/sh
# Installs the npm tools the client package's tests run (TypeScript, Vite),
# exactly as tests/clients/tools/package-lock.json pins them, into a cache
# directory outside the checkout. CMake names that directory after the
# lockfile's content, so every clone on the machine shares it, a changed
# lockfile installs afresh, and the tests run offline once it is filled. A
# finished directory holds the stamp file `ready`.
#
#   sh scripts/setup_npm.sh NPM_DIR
#
# Node.js and npm come from Debian when they are missing; Vite needs
# Node.js 20.19 or later, which this script checks and names if it is older.
set -eu

DIR=${1:?usage: setup_npm.sh NPM_DIR}
TOOLS=$(cd "$(dirname "$0")/../tests/clients/tools" && pwd)
log() { echo "setup_npm: $*" >&2; }

mkdir -p "$DIR"
DIR=$(cd "$DIR" && pwd)
exec 9>"$DIR/.lock"
flock 9
[ -f "$DIR/ready" ] && exit 0

if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
    SUDO=""
    if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
    log "installing nodejs and npm"
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends nodejs npm
fi
if ! node -e '
    const [major, minor] = process.versions.node.split(".").map(Number);
    process.exit(major > 20 || (major === 20 && minor >= 19) ? 0 : 1);'; then
    log "Node.js $(node --version) is too old for Vite: it needs 20.19 or later"
    exit 1
fi

# Filled beside the cache and moved in whole, so a broken install never
# looks finished.
work="$DIR/.installing"
rm -rf "$work" "$DIR/node_modules"
mkdir -p "$work"
cp "$TOOLS/package.json" "$TOOLS/package-lock.json" "$TOOLS/.npmrc" "$work/"
log "installing $(cd "$work" && node -p 'Object.keys(require("./package.json").devDependencies).join(", ")') into $DIR"
if ! (cd "$work" && npm ci --no-audit --no-fund --loglevel=error >&2); then
    rm -rf "$work"
    log "npm could not install the tools; the client package's tests need them"
    exit 1
fi
mv "$work/node_modules" "$DIR/node_modules"
cp "$TOOLS/package.json" "$TOOLS/package-lock.json" "$DIR/"
rm -rf "$work"
touch "$DIR/ready"
