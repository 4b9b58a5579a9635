# WAV files in memory, and describing/decoding other formats with the
# platform's tools.
kluva_module(pcm SOURCES pcm.cpp probe.cpp DEPS base platform)

# Where the tools live. macOS has afinfo/afconvert and takes ffprobe/ffmpeg
# from Homebrew; Linux has no afinfo/afconvert (so the fallback always runs)
# and Debian's ffmpeg in /usr/bin. KLUVA_* environment variables override.
if(APPLE)
  set(kluva_ff_dir /opt/homebrew/bin)
else()
  set(kluva_ff_dir /usr/bin)
endif()
target_compile_definitions(kluva_pcm PRIVATE
  KLUVA_AFINFO_PATH="/usr/bin/afinfo"
  KLUVA_AFCONVERT_PATH="/usr/bin/afconvert"
  KLUVA_FFPROBE_PATH="${kluva_ff_dir}/ffprobe"
  KLUVA_FFMPEG_PATH="${kluva_ff_dir}/ffmpeg")
