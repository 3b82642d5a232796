# Writes the manual page qv-mongo-query(8) from the program's own usage
cmake_policy(SET CMP0007 NEW)
# listings (-help, and report --help), so that the page never drifts from
# the options. Run by the build after the program is linked:
#   cmake -DBIN=<program> -DOUT=<file> -DVERSION=<version> -P man_page.cmake
execute_process(COMMAND env -i ${BIN} -help OUTPUT_VARIABLE usage RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${BIN} -help failed (${rc})")
endif()
execute_process(COMMAND env -i ${BIN} report --help OUTPUT_VARIABLE report RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${BIN} report --help failed (${rc})")
endif()

# Text safe for roff: backslashes, hyphens, and a leading dot or quote.
function(roff out text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  string(REGEX REPLACE "^([.'])" "\\\\&\\1" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

string(REPLACE ";" "\\;" usage "${usage}")
string(REPLACE "\n" ";" lines "${usage}")
list(GET lines 0 synopsis)
roff(synopsis "${synopsis}")

set(options "")
set(pending "")
foreach(line IN LISTS lines)
  if(line MATCHES "^  Flag ")
    break()  # the table of current values follows: not part of the page
  endif()
  if(line MATCHES "^  -([a-z0-9-]+)=(\"[^\"]*\")(.*)$")
    set(name "${CMAKE_MATCH_1}")
    set(default "${CMAKE_MATCH_2}")
    string(STRIP "${CMAKE_MATCH_3}" text)
    roff(name "${name}")
    roff(default "${default}")
    roff(text "${text}")
    string(APPEND options ".TP\n\\fB\\-${name}\\fR=\\fI${default}\\fR\n")
    if(NOT text STREQUAL "")
      string(APPEND options "${text}\n")
    endif()
  elseif(line MATCHES "^    +(.+)$")
    string(STRIP "${CMAKE_MATCH_1}" text)
    roff(text "${text}")
    string(APPEND options "${text}\n")
  endif()
endforeach()

string(REPLACE "\n" ";" rlines "${report}")
set(reportText "")
foreach(line IN LISTS rlines)
  # The schema as the package installs it.
  string(REPLACE "docs/report.schema.json" "/usr/share/doc/qv-mongo-query/report.schema.json" line "${line}")
  roff(line "${line}")
  string(APPEND reportText "${line}\n")
endforeach()

string(TIMESTAMP year "%Y")
file(WRITE "${OUT}" ".TH QV\\-MONGO\\-QUERY 8 \"${year}\" \"qv-mongo-query ${VERSION}\" \"System Administration\"
.\\\" Option names and paths are never hyphenated or broken.
.nh
.ad l
.SH NAME
qv\\-mongo\\-query \\- passive MongoDB query monitor
.SH SYNOPSIS
.B qv\\-mongo\\-query
[\\fIoptions\\fR]
.br
.B qv\\-mongo\\-query report
[\\fIreport options\\fR] \\fIFILE\\fR...
.SH DESCRIPTION
${synopsis}
.PP
It captures the TCP traffic of the MongoDB servers on its host with libpcap
(live, or from a capture file given by \\fB\\-dump\\-file\\fR), decodes the
MongoDB wire protocol, and sends per\\-second query metrics to the local
aggregator, new query digests to the backend API and sampled query texts to
the metrics agent. It never connects to a database and needs no database
credentials. Live capture needs the capabilities CAP_NET_RAW and
CAP_NET_ADMIN (the service unit grants them to its own system user). TLS
connections are read from the servers' libssl through eBPF
(\\fB\\-tls\\-capture\\fR), which also needs CAP_BPF, CAP_PERFMON,
CAP_SYS_ADMIN, CAP_SYS_PTRACE and CAP_DAC_READ_SEARCH, or root: the drop-in
/usr/share/doc/qv\\-mongo\\-query/tls\\-capture.conf grants them to the
service.
.SH OPTIONS
Options come from the command line (\\fB\\-name value\\fR or
\\fB\\-\\-name=value\\fR), then the environment (\\fBQV_NAME\\fR in upper case,
hyphens as underscores), then the JSON configuration files of
\\fB\\-config\\-file\\fR, then the backend's configuration, then the defaults
shown here.
${options}.SH THE OFFLINE REPORT
.nf
${reportText}.fi
.SH FILES
.TP
.I /etc/quorvane/qv\\-mongo\\-query.conf
the configuration (JSON): at least \\fBapi\\-token\\fR, \\fBhost\\-id\\fR and \\fBbinding\\fR
.TP
.I /var/log/quorvane/
the log, with \\fB\\-log\\-type=file\\fR
.TP
.I /run/lock/quorvane/
the process lock: one agent per host id
.TP
.I /run/quorvane/
the run directory shared with the metrics agent
.TP
.I /usr/share/doc/qv\\-mongo\\-query/report.schema.json
the schema of \\fBreport \\-\\-format json\\fR
.TP
.I /usr/share/doc/qv\\-mongo\\-query/modern_driver.pcap
a recording of real MongoDB drivers to try the report on
.SH SIGNALS
SIGTERM and SIGINT stop the agent in order: the capture ends, the last
second of metrics, the query log and the last digests go out, within 10
seconds. A second signal ends it at once.
.SH SEE ALSO
.BR systemd.exec (5),
.BR pcap (3PCAP)
")
