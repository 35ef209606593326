#pragma once

// A stand-in for one of the installation's programs. It finds its installation
// root from argv[0] (ROOT/bin/NAME), since the launcher gives it no environment,
// records what it was given in ROOT/record/<role>.<pid>, then plays the script
// ROOT/scenario/<role>.<instance> (or ROOT/scenario/<role>, or the default).
//
// Script lines (one command each, arguments after one space):
//   stderr TEXT | stdout TEXT        write TEXT (escapes \n \r \t \\ \0 \xHH)
//   stderr-hex HEX | stdout-hex HEX  write the bytes (blanks between are ignored)
//   flood-stderr N | flood-stdout N  write N bytes ('x' / 'Z'), blocking
//   sleep MS                         sleep
//   pidfile                          create the path of --pid-file=
//   wait-file PATH                   block until PATH (under ROOT) exists
//   wait-term                        block until a SIGTERM arrived
//   ignore-term                      from now on a SIGTERM is counted only
//   term-exit N                      exit status on SIGTERM (default 0)
//   touch PATH | unlink PATH | rename FROM TO   (paths under ROOT)
//   mark TEXT                        append "mark TEXT" to the record
//   close-pipes                      close descriptors 1 and 2
//   stop-self                        raise SIGSTOP
//   kill-self SIG                    raise SIG
//   exit N                           exit with status N
//   listen                           bind and listen on the HOST:PORT after
//                                    -S (the web server's), for good; marks
//                                    "listening" or "listen-failed REASON"
// At the end of the script the fake waits for SIGTERM (bounded).
//
// The whole script is checked before anything of it is played. A line that is
// no such command (an unknown command, a missing, extra or malformed argument:
// numbers are plain decimal digits, statuses 0..255, signals 1..64, hex an even
// number of digits, no other escapes) makes the fake write
// "fake ROLE: scenario FILE line N: PROBLEM: "LINE"" to its standard error and
// "scenario-error ..." with the same text to its record, and exit with 99.
//
// The record, one "KEY VALUE" line each, in this order:
//   pid N, ppid N                    its own and its parent's pid (as inherited)
//   pdeathsig N                      prctl(PR_GET_PDEATHSIG): the signal it gets
//                                    when its parent ends, 0 when none
//   argv HEX (one per argument), env HEX (one per variable), cwd HEX
//   fd N HEX                         each open descriptor and its target
//   pipesz1 N, pipesz2 N             the pipe sizes of descriptors 1 and 2
//   SigBlk: / SigIgn: / SigCgt: HEX  the inherited signal state (/proc/self/status)
//   instance N, pidfile-at-start 0|1 (mysqld only), ready
// then, as they happen: "mark TEXT", "signal N" (each signal caught),
// "scenario-error TEXT", and "exit N" when it ends by itself or on SIGTERM.
// Other exits of its own: 98 when a wait outlived its bound, 90 when the
// record cannot be made.
int fakeMain(const char* role, int argc, char** argv);
