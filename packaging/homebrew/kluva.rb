# Homebrew formula for Kluva: kluva-cli on the PATH and the menu-bar
# application beside it.
#
# A release fills in `homepage`, `url` and `sha256` (and `license`, once the
# project has chosen one) for the published source archive, made from the
# release tag with
#   git archive --format=tar --prefix=kluva-VERSION/ vVERSION | gzip -n > kluva-VERSION.tar.gz
#   shasum -a 256 kluva-VERSION.tar.gz
# To try the formula before that, make the archive from a working tree the
# same way, point `url` at it as file:///path/to/kluva-VERSION.tar.gz with its
# sha256, and run `brew install --build-from-source ./packaging/homebrew/kluva.rb`
# then `brew test kluva`.
class Kluva < Formula
  desc "Prepares AI-generated music and MIDI for GarageBand: 24-bit WAV, tempo and key"
  homepage "https://example.invalid/kluva"
  url "https://example.invalid/kluva/kluva-0.9.0.tar.gz"
  sha256 "0000000000000000000000000000000000000000000000000000000000000000"

  depends_on "cmake" => :build
  depends_on "ninja" => :build
  # Decodes in the process with FFmpeg's libraries (loaded from Homebrew's
  # lib/ folder) and falls back to its ffprobe and ffmpeg tools.
  depends_on "ffmpeg"
  # The oldest macOS the project builds for (CMAKE_OSX_DEPLOYMENT_TARGET).
  depends_on macos: :monterey

  def install
    system "cmake", "-S", ".", "-B", "build", "-G", "Ninja",
                    "-DKLUVA_TESTS=OFF", "-DKLUVA_BENCH=OFF", "-DKLUVA_SANITIZE=OFF",
                    *std_cmake_args
    system "cmake", "--build", "build"
    bin.install "build/kluva-cli"
    prefix.install "build/KluvaMenuBar.app"
  end

  def caveats
    <<~EOS
      The menu-bar companion was installed as
        #{opt_prefix}/KluvaMenuBar.app
      Start it with `open #{opt_prefix}/KluvaMenuBar.app`, or copy it to /Applications.
    EOS
  end

  test do
    assert_equal "kluva-cli #{version}", shell_output("#{bin}/kluva-cli --version").strip

    # One second of a 440 Hz sine at a third of full scale, 16-bit mono
    # 44100 Hz, written by hand so the test needs nothing else.
    rate = 44_100
    samples = Array.new(rate) { |i| (12_000 * Math.sin(2 * Math::PI * 440 * i / rate)).to_i }
    data = samples.pack("s<*")
    header = ["RIFF", 36 + data.bytesize, "WAVE", "fmt ", 16, 1, 1, rate, rate * 2, 2, 16, "data", data.bytesize]
             .pack("a4Va4a4VvvVVvva4V")
    (testpath/"tone.wav").binwrite(header + data)

    output = shell_output("#{bin}/kluva-cli inspect #{testpath}/tone.wav")
    assert_match "44100 Hz", output
    assert_match "1 channel(s)", output
    assert_match "1.00 s", output
    assert_match "sample peak 0.3662", output
  end
end
