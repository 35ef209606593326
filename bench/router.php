<?php
// The benchmark's stand-in for the game, installed as htdocs/index.php in a
// copy of the demo installation. One script, two roles, like the game's:
//   php -S ... index.php  answers every request with a fixed text (no
//                         database), naming the server's process id so that
//                         a client can tell a restarted server from the old;
//   php index.php -b      the event system: rests until the benchmark writes
//                         a byte to tmp/bench-restart.fifo, then asks the
//                         launcher for a restart (status byte 0x19).
declare(strict_types=1);

if (PHP_SAPI === 'cli-server') {
    header('Content-Type: text/plain');
    echo 'zarvo bench fixed text, server ', getmypid(), "\n";
    return true;
}

if (in_array('-b', $argv, true)) {
    $fifo = dirname(__DIR__) . '/tmp/bench-restart.fifo';
    // Opening a FIFO for reading blocks until a writer comes: no wake-up.
    $in = @fopen($fifo, 'r');
    if ($in === false) {
        fwrite(STDERR, "bench event system: cannot open $fifo\n");
        exit(1);
    }
    if (fread($in, 1) !== '') {
        fwrite(STDOUT, "\x19");
        fflush(STDOUT);
    }
    // The launcher's SIGTERM ends the interpreter (default action).
    for (;;) {
        sleep(3600);
    }
}
exit(0);
