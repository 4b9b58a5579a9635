# Writes the manual page kluva-cli(1) from the program's own usage text and
# the README's sections, so the page says what the program and its README
# say and nothing needs to be kept in step by hand. Runs in script mode:
#   cmake -DCLI=path/to/kluva-cli -DREADME=README.md -DVERSION=x.y.z -DOUT=kluva-cli.1 -P manpage.cmake
# Only CMake itself is needed; the markdown the README uses (paragraphs,
# lists, code blocks, `code`, **bold**, links) is turned into man(7) macros.

foreach(var CLI README VERSION OUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "manpage.cmake needs -D${var}=...")
  endif()
endforeach()

execute_process(COMMAND ${CLI} help OUTPUT_VARIABLE usage RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${CLI} help failed: ${status}")
endif()
file(READ ${README} readme)

# Text of one line for roff: backslashes first, then hyphens that are options
# or dashes in words, then the inline markdown.
function(roff_inline text out)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  string(REGEX REPLACE "\\*\\*([^*]+)\\*\\*" "\\\\fB\\1\\\\fR" text "${text}")
  string(REGEX REPLACE "`([^`]+)`" "\\\\fB\\1\\\\fR" text "${text}")
  string(REGEX REPLACE "\\[([^]]+)\\]\\(([^)]+)\\)" "\\1 <\\2>" text "${text}")
  # A line may not begin with a control character.
  string(REGEX REPLACE "^([.'])" "\\\\&\\1" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Markdown body of the section headed "## <title>", up to the next "## ".
function(readme_section title out)
  set(${out} "" PARENT_SCOPE)
  string(FIND "${readme}" "\n## ${title}\n" start)
  if(start EQUAL -1)
    return()
  endif()
  string(LENGTH "\n## ${title}\n" skip)
  math(EXPR start "${start} + ${skip}")
  string(SUBSTRING "${readme}" ${start} -1 rest)
  string(FIND "${rest}" "\n## " end)
  if(NOT end EQUAL -1)
    string(SUBSTRING "${rest}" 0 ${end} rest)
  endif()
  set(${out} "${rest}" PARENT_SCOPE)
endfunction()

# man(7) for a markdown body.
function(roff_body markdown out)
  # Keep semicolons and brackets from being read as list separators.
  string(REPLACE ";" "\\;" markdown "${markdown}")
  string(REPLACE "\n" ";" lines "${markdown}")
  set(body "")
  set(in_code FALSE)
  set(in_list FALSE)
  foreach(line IN LISTS lines)
    if(line MATCHES "^```")
      if(in_code)
        string(APPEND body ".fi\n.RE\n")
        set(in_code FALSE)
      else()
        string(APPEND body ".PP\n.RS 4\n.nf\n")
        set(in_code TRUE)
      endif()
      continue()
    endif()
    if(in_code)
      string(REPLACE "\\" "\\e" line "${line}")
      string(REPLACE "-" "\\-" line "${line}")
      string(REGEX REPLACE "^([.'])" "\\\\&\\1" line "${line}")
      string(APPEND body "${line}\n")
      continue()
    endif()
    if(line STREQUAL "")
      set(in_list FALSE)
      string(APPEND body ".PP\n")
    elseif(line MATCHES "^### (.*)")
      roff_inline("${CMAKE_MATCH_1}" text)
      string(APPEND body ".SS ${text}\n")
    elseif(line MATCHES "^[-*] (.*)")
      roff_inline("${CMAKE_MATCH_1}" text)
      string(APPEND body ".IP \\(bu 2\n${text}\n")
      set(in_list TRUE)
    elseif(line MATCHES "^\\|")
      # Tables stay readable as preformatted lines.
      roff_inline("${line}" text)
      string(APPEND body ".nf\n${text}\n.fi\n")
    else()
      string(STRIP "${line}" stripped)
      roff_inline("${stripped}" text)
      string(APPEND body "${text}\n")
    endif()
  endforeach()
  string(REGEX REPLACE "(\\.PP\n)+" ".PP\n" body "${body}")
  set(${out} "${body}" PARENT_SCOPE)
endfunction()

set(page ".\\\" Generated from the usage text of kluva-cli and README.md; do not edit.\n")
string(APPEND page ".TH KLUVA\\-CLI 1 \"\" \"kluva ${VERSION}\" \"User Commands\"\n")
string(APPEND page ".SH NAME\nkluva\\-cli \\- prepare audio and MIDI for GarageBand\n")

# The synopsis: the command lines of the usage text, as they stand.
string(APPEND page ".SH SYNOPSIS\n.nf\n")
string(REPLACE ";" "\\;" usage "${usage}")
string(REPLACE "\n" ";" usage_lines "${usage}")
foreach(line IN LISTS usage_lines)
  if(line MATCHES "^  ")
    string(REGEX REPLACE "^  " "" line "${line}")
    string(REPLACE "\\" "\\e" line "${line}")
    string(REPLACE "-" "\\-" line "${line}")
    if(line MATCHES "^ ")
      string(APPEND page "           ${line}\n")
    else()
      # The short descriptions after a command line stay in the usage text.
      string(REGEX REPLACE "   +[^ ].*$" "" line "${line}")
      string(APPEND page "\\fBkluva\\-cli\\fR ${line}\n")
    endif()
  endif()
endforeach()
string(APPEND page "\\fBkluva\\-cli\\fR completion bash|zsh|fish\n\\fBkluva\\-cli\\fR \\-\\-version\n.fi\n")

foreach(pair
    "DESCRIPTION|What Kluva does"
    "COMMANDS|The commands of `kluva-cli`"
    "FILES|Where things go"
    "WEB PAGE|The web page"
    "MENU-BAR COMPANION|The menu-bar companion"
    "INSTALL|Install on Debian and Ubuntu")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 heading)
  list(GET pair 1 title)
  readme_section("${title}" section)
  if(section STREQUAL "")
    continue()
  endif()
  roff_body("${section}" body)
  string(REPLACE "-" "\\-" heading "${heading}")
  string(APPEND page ".SH ${heading}\n${body}")
endforeach()

string(APPEND page ".SH SHELL COMPLETION\n")
string(APPEND page "\\fBkluva\\-cli completion bash\\fR, \\fBzsh\\fR or \\fBfish\\fR prints a completion script for that shell. ")
string(APPEND page "Installed packages put them where each shell finds them; to load one by hand:\n")
string(APPEND page ".PP\n.RS 4\n.nf\nsource <(kluva\\-cli completion bash)\nsource <(kluva\\-cli completion zsh)\nkluva\\-cli completion fish | source\n.fi\n.RE\n")
string(APPEND page ".SH EXIT STATUS\n0 on success, 1 on failure, 69 when the port of \\fBui\\fR is taken.\n")
string(APPEND page ".SH ENVIRONMENT\n.TP\n.B NO_COLOR\nWhen set and not empty, progress lines carry no colour.\n")
string(APPEND page ".SH SEE ALSO\n\\fBffmpeg\\fR(1)\n")

file(WRITE ${OUT}.tmp "${page}")
file(RENAME ${OUT}.tmp ${OUT})
