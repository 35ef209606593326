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
// At the end of the script the fake waits for SIGTERM (bounded).
int fakeMain(const char* role, int argc, char** argv);
