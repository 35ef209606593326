<?php
// The demo game. One script, two roles:
//   php index.php -b      the event system: the game loop, one tick a second;
//   php -S ... index.php  the router of the web server: the game's page.
// Both share the database through the server's socket under lib/.
declare(strict_types=1);

const TICK_PERIOD_MS = 1000;
const AVERAGE_WINDOW = 60;      // ticks in the average tick time
const RECONNECT_LIMIT_S = 30;   // how long the event system waits for the database
const STATUS_TICK = "\x1F";     // followed by average and recent ms, u32 little-endian
const STATUS_RESTART = "\x19";

function rootDir(): string
{
    return dirname(__DIR__);
}

function connectDatabase(): mysqli
{
    $settings = parse_ini_file(rootDir() . '/lib/app.ini', false, INI_SCANNER_RAW);
    if ($settings === false || !isset($settings['user'], $settings['password'], $settings['database'])) {
        throw new RuntimeException('lib/app.ini is missing or incomplete');
    }
    mysqli_report(MYSQLI_REPORT_ERROR | MYSQLI_REPORT_STRICT);
    $db = new mysqli('localhost', $settings['user'], $settings['password'], $settings['database'], 0,
                     rootDir() . '/lib/zarvo_db.sock');
    $db->set_charset('utf8mb4');
    return $db;
}

function ensureSchema(mysqli $db): void
{
    $db->query('CREATE TABLE IF NOT EXISTS game_state (
        id TINYINT UNSIGNED PRIMARY KEY,
        ticks BIGINT UNSIGNED NOT NULL DEFAULT 0,
        last_tick DATETIME(3) NULL,
        restart_requested TINYINT(1) NOT NULL DEFAULT 0,
        restarts INT UNSIGNED NOT NULL DEFAULT 0,
        event_pid INT UNSIGNED NULL,
        event_started DATETIME(3) NULL
    ) ENGINE=InnoDB');
    $db->query('INSERT IGNORE INTO game_state (id) VALUES (1)');
}

// ---------------------------------------------------------------- event system

function logEvent(string $message): void
{
    fwrite(STDERR, $message . "\n");
}

function statusTick(int $averageMs, int $recentMs): string
{
    $clamp = static fn(int $v): int => max(0, min($v, 0xFFFFFFFF));
    return STATUS_TICK . pack('VV', $clamp($averageMs), $clamp($recentMs));
}

// Keeps trying until the database answers, the process is asked to stop, or
// the limit passes. Returns null in the last two cases.
function connectWithRetry(callable $running): ?mysqli
{
    $deadline = microtime(true) + RECONNECT_LIMIT_S;
    $lastError = '';
    while ($running()) {
        try {
            return connectDatabase();
        } catch (mysqli_sql_exception | RuntimeException $e) {
            $lastError = $e->getMessage();
        }
        if (microtime(true) >= $deadline) {
            logEvent("database unreachable for " . RECONNECT_LIMIT_S . " s: $lastError");
            return null;
        }
        usleep(200_000);
    }
    return null;
}

function runEventSystem(): int
{
    // A stop signal only clears the flag; the loop finishes the statement in
    // flight and ends between ticks. Without pcntl, PHP's default action ends
    // the process at once; every change is a single autocommitted statement,
    // so the database still never sees half a tick.
    $running = true;
    $stopSignal = 0;
    if (function_exists('pcntl_async_signals')) {
        pcntl_async_signals(true);
        $stop = static function (int $signal) use (&$running, &$stopSignal): void {
            $running = false;
            $stopSignal = $signal;
        };
        pcntl_signal(SIGTERM, $stop);
        // Ctrl-C reaches the whole foreground group; end as cleanly as on
        // SIGTERM, unless we were started with SIGINT ignored.
        if (pcntl_signal_get_handler(SIGINT) !== SIG_IGN) {
            pcntl_signal(SIGINT, $stop);
        }
    }
    $isRunning = static function () use (&$running): bool {
        return $running;
    };

    $stopped = static function (int $ticks) use (&$stopSignal): int {
        $how = [SIGINT => 'SIGINT', SIGTERM => 'SIGTERM'][$stopSignal] ?? 'stop request';
        logEvent("event system stopped on $how after $ticks ticks");
        return 0;
    };

    $db = connectWithRetry($isRunning);
    if ($db === null) {
        return $running ? 1 : $stopped(0);
    }
    ensureSchema($db);
    // A request left over from an earlier run belongs to that run.
    $start = $db->prepare('UPDATE game_state SET event_pid = ?, event_started = NOW(3), restart_requested = 0
                           WHERE id = 1');
    $pid = getmypid();
    $start->bind_param('i', $pid);
    $start->execute();
    $ticks = (int) $db->query('SELECT ticks FROM game_state WHERE id = 1')->fetch_row()[0];
    logEvent("event system running (pid $pid), counter at $ticks");

    $recent = [];
    $ticksThisRun = 0;
    while ($running) {
        $began = hrtime(true);
        try {
            $db->query('UPDATE game_state SET ticks = ticks + 1, last_tick = NOW(3) WHERE id = 1');
            // Claiming the request and clearing it is one statement, so a
            // request is answered once, even if we die right after.
            $db->query('UPDATE game_state SET restart_requested = 0, restarts = restarts + 1
                        WHERE id = 1 AND restart_requested = 1');
            $restartRequested = $db->affected_rows === 1;
        } catch (mysqli_sql_exception $e) {
            if (!$running) {
                break;
            }
            logEvent('tick failed: ' . $e->getMessage() . '; reconnecting');
            $db = connectWithRetry($isRunning);
            if ($db === null) {
                return $running ? 1 : $stopped($ticksThisRun);
            }
            continue;
        }
        $ticksThisRun++;
        $recentMs = intdiv(hrtime(true) - $began + 500_000, 1_000_000);
        $recent[] = $recentMs;
        if (count($recent) > AVERAGE_WINDOW) {
            array_shift($recent);
        }
        $averageMs = intdiv(array_sum($recent) + intdiv(count($recent), 2), count($recent));
        fwrite(STDOUT, statusTick($averageMs, $recentMs));
        if ($restartRequested) {
            logEvent('restart requested through the web page');
            fwrite(STDOUT, STATUS_RESTART);
        }

        // Sleep in short steps so that a stop request ends the loop quickly
        // also where signals do not interrupt the sleep.
        $next = $began + TICK_PERIOD_MS * 1_000_000;
        while ($running && ($left = $next - hrtime(true)) > 0) {
            usleep((int) min(100_000, intdiv($left, 1000) + 1));
        }
    }
    $db->close();
    return $stopped($ticksThisRun);
}

// ------------------------------------------------------------------- web pages

function readState(mysqli $db): ?array
{
    try {
        $row = $db->query('SELECT ticks, last_tick, restart_requested, restarts, event_pid, event_started,
                                  NOW(3) AS now FROM game_state WHERE id = 1')->fetch_assoc();
    } catch (mysqli_sql_exception $e) {
        if ($e->getCode() === 1146) {   // no table yet: the event system has not run
            return null;
        }
        throw $e;
    }
    return $row ?: null;
}

function stateForJson(?array $row): array
{
    if ($row === null) {
        return ['ticks' => 0, 'last_tick' => null, 'restart_requested' => false, 'restarts' => 0,
                'event_pid' => null, 'event_started' => null, 'now' => null];
    }
    return ['ticks' => (int) $row['ticks'], 'last_tick' => $row['last_tick'],
            'restart_requested' => (bool) $row['restart_requested'], 'restarts' => (int) $row['restarts'],
            'event_pid' => $row['event_pid'] === null ? null : (int) $row['event_pid'],
            'event_started' => $row['event_started'], 'now' => $row['now']];
}

function sendJson(int $status, array $body): void
{
    http_response_code($status);
    header('Content-Type: application/json');
    header('Cache-Control: no-store');
    echo json_encode($body, JSON_UNESCAPED_SLASHES), "\n";
}

function html(string $text): string
{
    return htmlspecialchars($text, ENT_QUOTES | ENT_SUBSTITUTE, 'UTF-8');
}

function sendPage(array $state, string $notice): void
{
    header('Content-Type: text/html; charset=utf-8');
    header('Cache-Control: no-store');
    $ticks = html((string) $state['ticks']);
    $lastTick = html($state['last_tick'] ?? 'no tick yet');
    $restarts = html((string) $state['restarts']);
    $started = html($state['event_started'] ?? '-');
    $pending = $state['restart_requested'] ? 'yes' : 'no';
    $noticeHtml = $notice === '' ? '' : '<p class="notice">' . html($notice) . '</p>';
    echo <<<HTML
<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Zarvo demo game</title>
<style>
 body { font-family: sans-serif; max-width: 40em; margin: 2em auto; }
 dt { font-weight: bold; } dd { margin: 0 0 .6em 0; font-family: monospace; font-size: 1.3em; }
 .notice { background: #ffe; border: 1px solid #cc9; padding: .5em; }
</style>
</head>
<body>
<h1>Zarvo demo game</h1>
$noticeHtml
<dl>
 <dt>Ticks of the event system</dt><dd id="ticks">$ticks</dd>
 <dt>Last tick (database time)</dt><dd id="last_tick">$lastTick</dd>
 <dt>Event system started</dt><dd id="event_started">$started</dd>
 <dt>Restarts so far</dt><dd id="restarts">$restarts</dd>
 <dt>Restart pending</dt><dd id="restart_requested">$pending</dd>
</dl>
<form method="post" action="/restart">
 <button type="submit">Restart the installation</button>
</form>
<p>The launcher shows the tick times in the terminal's title. Machine-readable: <a href="/status.json">/status.json</a></p>
<script>
 async function refresh() {
   try {
     const s = await (await fetch('/status.json', {cache: 'no-store'})).json();
     for (const k of ['ticks', 'last_tick', 'event_started', 'restarts']) {
       document.getElementById(k).textContent = s[k] === null ? '-' : s[k];
     }
     document.getElementById('restart_requested').textContent = s.restart_requested ? 'yes' : 'no';
   } catch (e) { /* the installation is restarting */ }
 }
 // Every request shows up in the launcher's console (the web server logs it),
 // so the page polls gently.
 setInterval(refresh, 5000);
</script>
</body>
</html>

HTML;
}

function handleRequest(): void
{
    $method = $_SERVER['REQUEST_METHOD'] ?? 'GET';
    $path = parse_url($_SERVER['REQUEST_URI'] ?? '/', PHP_URL_PATH) ?: '/';
    $route = "$method $path";
    $known = ['GET /', 'HEAD /', 'GET /index.php', 'GET /status.json', 'HEAD /status.json', 'POST /restart'];
    if (!in_array($route, $known, true)) {
        $allowed = in_array($path, ['/', '/index.php', '/status.json', '/restart'], true);
        http_response_code($allowed ? 405 : 404);
        header('Content-Type: text/plain');
        echo $allowed ? "method not allowed\n" : "not found\n";
        return;
    }
    try {
        $db = connectDatabase();
        if ($route === 'POST /restart') {
            ensureSchema($db);
            $db->query('UPDATE game_state SET restart_requested = 1 WHERE id = 1');
            error_log('restart requested by ' . ($_SERVER['REMOTE_ADDR'] ?? 'unknown'));
            http_response_code(303);
            header('Location: /?restart=requested');
            return;
        }
        $state = stateForJson(readState($db));
        $db->close();
    } catch (mysqli_sql_exception | RuntimeException $e) {
        error_log('database unavailable: ' . $e->getMessage());
        if (str_ends_with($path, '.json')) {
            sendJson(503, ['error' => 'database unavailable']);
        } else {
            http_response_code(503);
            header('Content-Type: text/plain');
            echo "The game's database is not available right now. Try again in a few seconds.\n";
        }
        return;
    }
    if ($path === '/status.json') {
        sendJson(200, $state);
        return;
    }
    $notice = ($_GET['restart'] ?? '') === 'requested'
        ? 'Restart requested: the event system passes it to the launcher, which restarts every service.'
        : '';
    sendPage($state, $notice);
}

if (PHP_SAPI === 'cli-server') {
    handleRequest();
} elseif (PHP_SAPI === 'cli' && in_array('-b', array_slice($argv, 1), true)) {
    try {
        exit(runEventSystem());
    } catch (Throwable $e) {
        logEvent('event system failed: ' . $e->getMessage());
        exit(1);
    }
} else {
    fwrite(STDERR, "usage: php index.php -b (event system), or as the router of php -S\n");
    exit(2);
}
