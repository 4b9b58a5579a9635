#!/usr/bin/env bash
# Notarizes the macOS application bundle and staples the ticket to it, so that
# Gatekeeper opens it on other Macs without a warning. Runs on a Mac with
# Xcode's command-line tools and an Apple Developer account.
#
# Once per Mac, store the account's credentials in the keychain under a
# profile name (an app-specific password from appleid.apple.com):
#   xcrun notarytool store-credentials kluva-notary \
#     --apple-id you@example.com --team-id TEAMID --password abcd-efgh-ijkl-mnop
#
# Then build the bundle signed with your Developer ID (hardened runtime and a
# secure timestamp are added by the build when an identity is given):
#   cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKLUVA_TESTS=OFF \
#     -DKLUVA_CODESIGN_IDENTITY="Developer ID Application: Your Name (TEAMID)"
#   cmake --build build-release
# and notarize it:
#   KLUVA_NOTARY_PROFILE=kluva-notary bash scripts/notarize.sh build-release
#
# The result is build-release/KluvaMenuBar.app, stapled, and
# build-release/Kluva-<version>.zip beside it, ready to hand out.
set -euo pipefail

build=${1:-build-release}
app="$build/KluvaMenuBar.app"
profile=${KLUVA_NOTARY_PROFILE:-}

[[ "$(uname -s)" == "Darwin" ]] || { echo "notarize: this runs on macOS only" >&2; exit 1; }
[[ -n "$profile" ]] || { echo "notarize: set KLUVA_NOTARY_PROFILE to a profile stored with 'xcrun notarytool store-credentials'" >&2; exit 1; }
[[ -d "$app" ]] || { echo "notarize: $app not found; build the bundle first" >&2; exit 1; }

# Notarization refuses ad hoc signatures and programs without the hardened
# runtime: say so before uploading anything.
codesign --verify --strict --deep --verbose=2 "$app"
for program in "$app/Contents/MacOS/KluvaMenuBar" "$app/Contents/MacOS/kluva-cli"; do
  details=$(codesign --display --verbose=4 "$program" 2>&1)
  grep -q "^Authority=Developer ID Application" <<<"$details" \
    || { echo "notarize: $program is not signed with a Developer ID (set KLUVA_CODESIGN_IDENTITY and rebuild)" >&2; exit 1; }
  grep -q "runtime" <<<"$details" \
    || { echo "notarize: $program lacks the hardened runtime" >&2; exit 1; }
done

version=$(/usr/libexec/PlistBuddy -c "Print :CFBundleShortVersionString" "$app/Contents/Info.plist")
zip="$build/Kluva-$version.zip"
rm -f "$zip"
ditto -c -k --keepParent "$app" "$zip"

echo "notarize: submitting $zip (this waits for Apple's answer)"
answer=$(xcrun notarytool submit "$zip" --keychain-profile "$profile" --wait 2>&1) || true
echo "$answer"
if ! grep -q "status: Accepted" <<<"$answer"; then
  id=$(grep -m1 -o 'id: [0-9a-f-]*' <<<"$answer" | cut -d' ' -f2 || true)
  echo "notarize: not accepted; Apple's report: xcrun notarytool log ${id:-<id>} --keychain-profile $profile" >&2
  exit 1
fi

# The ticket goes into the bundle itself, so it also opens offline; the zip
# is made again to carry the stapled bundle.
xcrun stapler staple "$app"
xcrun stapler validate "$app"
spctl --assess --type execute --verbose=2 "$app"
rm -f "$zip"
ditto -c -k --keepParent "$app" "$zip"
echo "notarize: $app is notarized and stapled; $zip is ready to hand out"
