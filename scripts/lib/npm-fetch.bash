# Sourced by the dependency steps in scripts/deps.d/.
#
# npm_fetch_verified WORK PACKAGE VERSION INTEGRITY: downloads PACKAGE@VERSION with `npm pack`
# into WORK and prints the tarball's path, or fails when the tarball's sha512 is not INTEGRITY
# (the registry's "sha512-<base64>" form). npm checks its own metadata; this checks that the
# registry still serves the bytes we reviewed.
npm_fetch_verified() {
  local work=$1 pkg=$2 version=$3 want=$4 file got
  file=$(cd "$work" && npm pack --silent "$pkg@$version" | tail -n1)
  got="sha512-$(openssl dgst -sha512 -binary "$work/$file" | openssl base64 -A)"
  if [ "$got" != "$want" ]; then
    echo "$(basename "$0"): $pkg@$version does not match its pinned integrity ($got)" >&2
    return 1
  fi
  echo "$work/$file"
}
