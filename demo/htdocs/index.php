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
// One restart per interval: a restart takes about five seconds, so a client
// that asks every second still leaves the page up most of the time.
const RESTART_INTERVAL_S = 30;
const RESTART_TOKEN_BYTES = 32;
// A server that has taken a connection but does not answer it (one between
// making its socket and serving it, or a stuck one) would hold a call for a
// day, PHP's default, and a stop with it: the event system looks for its stop
// signal only between calls. Bounded, it sees a stop this long after it came
// at the latest, and the single-threaded web server answers instead of hanging.
const DATABASE_ANSWER_LIMIT_S = 5;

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
    $db = mysqli_init();
    $db->options(MYSQLI_OPT_CONNECT_TIMEOUT, DATABASE_ANSWER_LIMIT_S);
    $db->options(MYSQLI_OPT_READ_TIMEOUT, DATABASE_ANSWER_LIMIT_S);
    // A server that does not greet in time also raises a warning that says
    // what the exception says; the callers report the exception.
    @$db->real_connect('localhost', $settings['user'], $settings['password'], $settings['database'], 0,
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
    // When the page last accepted a restart; kept in the database so that
    // the interval outlives the restart it allowed.
    $db->query('CREATE TABLE IF NOT EXISTS restart_guard (
        id TINYINT UNSIGNED PRIMARY KEY,
        accepted_at DATETIME(3) NULL
    ) ENGINE=InnoDB');
    $db->query('INSERT IGNORE INTO restart_guard (id) VALUES (1)');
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

// How the event system learns of a stop: SIGTERM or SIGINT. The signals are blocked and taken with sigtimedwait
// where the loop looks for them and where it sleeps, never by a handler: PHP
// runs a handler at its next look between two statements, and when that look
// falls while an exception is on its way up, as right after a database call
// that failed because the database goes down at the same stop, it drops the
// handler's call and the signal with it. A blocked signal stays pending until
// it is taken, and a sleep that takes it cannot miss one that came just
// before. Without pcntl, PHP's default action ends the process at once;
// every change is a single autocommitted statement, so the database still
// never sees half a tick.
final class StopSignals
{
    private array $signals = [];
    private int $received = 0;

    public function __construct()
    {
        if (!function_exists('pcntl_sigtimedwait')) {
            return;
        }
        // Ctrl-C reaches the whole foreground group: end as cleanly as on
        // SIGTERM. (PHP installs its own handler for SIGINT before the script
        // runs, so a SIGINT ignored by whoever started us cannot be told
        // from one that was not.)
        $this->signals = [SIGTERM, SIGINT];
        pcntl_sigprocmask(SIG_BLOCK, $this->signals);
    }

    // True once a stop signal has come; waits up to $seconds for one first.
    public function await(float $seconds = 0.0): bool
    {
        if ($this->received !== 0) {
            return true;
        }
        if ($this->signals === []) {
            if ($seconds > 0) {
                usleep((int) ceil($seconds * 1_000_000));
            }
            return false;
        }
        $whole = (int) floor(max(0.0, $seconds));
        $nanoseconds = (int) ((max(0.0, $seconds) - $whole) * 1_000_000_000);
        // Another signal's handler can end the wait early (EINTR): the caller
        // looks again.
        $signal = @pcntl_sigtimedwait($this->signals, $info, $whole, $nanoseconds);
        if (is_int($signal) && $signal > 0) {
            $this->received = $signal;
        }
        return $this->received !== 0;
    }

    // Sleeps until the monotonic time $until (hrtime, ns) or a stop signal;
    // true on the signal.
    public function sleepUntil(int $until): bool
    {
        while (($left = $until - hrtime(true)) > 0) {
            if ($this->await($left / 1_000_000_000)) {
                return true;
            }
        }
        return $this->await();
    }

    public function name(): string
    {
        return [SIGINT => 'SIGINT', SIGTERM => 'SIGTERM'][$this->received] ?? 'stop request';
    }
}

// Keeps trying until the database answers, the process is asked to stop, or
// the limit passes. Returns null in the last two cases.
function connectWithRetry(StopSignals $stop): ?mysqli
{
    $deadline = microtime(true) + RECONNECT_LIMIT_S;
    $lastError = '';
    while (!$stop->await()) {
        try {
            return connectDatabase();
        } catch (mysqli_sql_exception | RuntimeException $e) {
            $lastError = $e->getMessage();
        }
        if (microtime(true) >= $deadline) {
            logEvent("database unreachable for " . RECONNECT_LIMIT_S . " s: $lastError");
            return null;
        }
        $stop->sleepUntil(hrtime(true) + 200_000_000);
    }
    return null;
}

function runEventSystem(): int
{
    // A stop ends the loop between ticks, or after the statement in flight.
    $stop = new StopSignals();
    $stopped = static function (int $ticks) use ($stop): int {
        logEvent("event system stopped on {$stop->name()} after $ticks ticks");
        return 0;
    };

    $db = connectWithRetry($stop);
    if ($db === null) {
        return $stop->await() ? $stopped(0) : 1;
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
    while (!$stop->await()) {
        $began = hrtime(true);
        try {
            $db->query('UPDATE game_state SET ticks = ticks + 1, last_tick = NOW(3) WHERE id = 1');
            // Claiming the request and clearing it is one statement, so a
            // request is answered once, even if we die right after.
            $db->query('UPDATE game_state SET restart_requested = 0, restarts = restarts + 1
                        WHERE id = 1 AND restart_requested = 1');
            $restartRequested = $db->affected_rows === 1;
        } catch (mysqli_sql_exception $e) {
            if ($stop->await()) {
                break;
            }
            logEvent('tick failed: ' . $e->getMessage() . '; reconnecting');
            $db = connectWithRetry($stop);
            if ($db === null) {
                return $stop->await() ? $stopped($ticksThisRun) : 1;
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
        if ($stop->sleepUntil($began + TICK_PERIOD_MS * 1_000_000)) {
            break;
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

function sendText(int $status, string $text): void
{
    http_response_code($status);
    header('Content-Type: text/plain; charset=utf-8');
    header('Cache-Control: no-store');
    echo $text;
}

// ------------------------------------------------------------- restart token

// The page's restart form carries this installation's token, so that another
// site cannot make a visitor's browser restart the game: it can send the
// form, but it cannot read the page to learn the token. The token lives under
// lib/, outside htdocs, and is made on first need.
function restartTokenPath(): string
{
    return rootDir() . '/lib/restart.token';
}

// The token, made when there is none yet. Throws when the file cannot be
// made or is not a plain file holding a token.
function restartToken(): string
{
    $path = restartTokenPath();
    $token = readRestartToken($path);
    if ($token === null) {
        createRestartToken($path);
        $token = readRestartToken($path);
        if ($token === null) {
            throw new RuntimeException("$path vanished right after it was made");
        }
    }
    return $token;
}

// Null when there is no such file. A link is refused, also one that points
// nowhere: whoever can place one must not choose the file we read or write.
function readRestartToken(string $path): ?string
{
    clearstatcache();
    $before = @lstat($path);
    if ($before === false) {
        return null;
    }
    if (($before['mode'] & 0170000) !== 0100000) {
        throw new RuntimeException("$path is not a plain file (a link?); remove it and a new token is made");
    }
    $file = @fopen($path, 'rb');
    if ($file === false) {
        throw new RuntimeException("cannot read $path: " . (error_get_last()['message'] ?? 'unknown error'));
    }
    $opened = fstat($file);
    $content = stream_get_contents($file, 2 * RESTART_TOKEN_BYTES + 2);
    fclose($file);
    // Replaced between the look and the open: what we read is not ours.
    if ($opened === false || $opened['dev'] !== $before['dev'] || $opened['ino'] !== $before['ino']) {
        throw new RuntimeException("$path changed while it was read");
    }
    $token = rtrim((string) $content, "\n");
    if (preg_match('/\A[0-9a-f]{' . 2 * RESTART_TOKEN_BYTES . '}\z/', $token) !== 1) {
        throw new RuntimeException("$path holds no token; remove it and a new one is made");
    }
    return $token;
}

// Written in full to a new private file first, then given its name with
// link(), which never replaces an existing name and never follows a link
// there: the file is either complete or absent, and the first token made stays.
function createRestartToken(string $path): void
{
    $token = bin2hex(random_bytes(RESTART_TOKEN_BYTES));
    $draft = $path . '.new.' . bin2hex(random_bytes(6));
    $mask = umask(0077);
    try {
        $file = @fopen($draft, 'xb');
    } finally {
        umask($mask);
    }
    if ($file === false) {
        throw new RuntimeException("cannot create $draft: " . (error_get_last()['message'] ?? 'unknown error'));
    }
    $written = fwrite($file, $token) === strlen($token) && fflush($file);
    fclose($file);
    $named = $written && @link($draft, $path);
    $why = error_get_last()['message'] ?? 'unknown error';
    @unlink($draft);
    if (!$written) {
        throw new RuntimeException("cannot write $draft");
    }
    if (!$named && @lstat($path) === false) {
        throw new RuntimeException("cannot create $path: $why");
    }
    if ($named) {
        error_log('made a new restart token in ' . $path);
    }
}

function postedRestartToken(): string
{
    $token = $_POST['token'] ?? '';
    return is_string($token) ? $token : '';
}

// ---------------------------------------------------------- restart requests

// Returns 0 when this request's restart is accepted, else the seconds until
// one is accepted again. The check and the record of the acceptance are one
// statement, so two requests at the same moment cannot both pass. A time in
// the future (the clock was set back) does not block restarts.
function claimRestart(mysqli $db): int
{
    $db->begin_transaction();
    try {
        $db->query(sprintf('UPDATE restart_guard SET accepted_at = NOW(3)
                            WHERE id = 1 AND (accepted_at IS NULL OR accepted_at > NOW(3)
                                              OR accepted_at <= NOW(3) - INTERVAL %d SECOND)',
                           RESTART_INTERVAL_S));
        if ($db->affected_rows === 1) {
            $db->query('UPDATE game_state SET restart_requested = 1 WHERE id = 1');
            $db->commit();
            return 0;
        }
        $left = $db->query(sprintf('SELECT TIMESTAMPDIFF(MICROSECOND, NOW(3), accepted_at + INTERVAL %d SECOND)
                                    FROM restart_guard WHERE id = 1', RESTART_INTERVAL_S))->fetch_row()[0];
        $db->commit();
    } catch (mysqli_sql_exception $e) {
        $db->rollback();
        throw $e;
    }
    return max(1, min(RESTART_INTERVAL_S, (int) ceil(((int) $left) / 1_000_000)));
}

function handleRestart(): void
{
    try {
        $known = restartToken();
    } catch (RuntimeException $e) {
        error_log('restart refused: ' . $e->getMessage());
        $known = null;
    }
    if ($known === null || !hash_equals($known, postedRestartToken())) {
        sendText(403, "Restart refused: the request does not carry this installation's restart token. "
                      . "Reload the page and use its button.\n");
        return;
    }
    try {
        $db = connectDatabase();
        ensureSchema($db);
        $wait = claimRestart($db);
        $db->close();
    } catch (mysqli_sql_exception | RuntimeException $e) {
        error_log('database unavailable: ' . $e->getMessage());
        sendText(503, DATABASE_UNAVAILABLE);
        return;
    }
    if ($wait > 0) {
        header('Retry-After: ' . $wait);
        sendText(429, sprintf("A restart was accepted less than %d s ago; the next one is accepted in %d s.\n",
                              RESTART_INTERVAL_S, $wait));
        return;
    }
    error_log('restart requested by ' . ($_SERVER['REMOTE_ADDR'] ?? 'unknown'));
    http_response_code(303);
    header('Location: /?restart=requested');
}

// ---------------------------------------------------------------- host names

// A page of another site can point its own name at this machine (DNS
// rebinding); the browser then takes this server for that site and lets the
// page read ours, restart token and all. Such a request names the other site
// in its Host header, so only the names this installation is reached under
// are answered: its addresses, localhost, the machine's name, and the names
// listed in lib/hosts.allowed (a domain, or what a reverse proxy forwards).
const MISDIRECTED = "This installation does not answer to that host name. "
                  . "Reach it under one of its addresses, localhost or the machine's name, "
                  . "or add the name to lib/hosts.allowed.\n";
// More than any list of names needs; a bigger file is read only this far.
const HOSTS_ALLOWED_LIMIT = 65536;

// The host of a Host header in lower case, without its port, a final dot or,
// for an IPv6 literal, its brackets and zone; null when it is none.
function hostOfHeader(string $header): ?string
{
    if (preg_match('/\A\[([0-9a-f:.]+)(?:%25[0-9a-z._~-]+)?\](?::[0-9]*)?\z/i', $header, $m) === 1) {
        return filter_var($m[1], FILTER_VALIDATE_IP, FILTER_FLAG_IPV6) === false ? null : strtolower($m[1]);
    }
    if (preg_match('/\A([0-9a-z_-]+(?:\.[0-9a-z_-]+)*)\.?(?::[0-9]*)?\z/i', $header, $m) === 1) {
        return strtolower($m[1]);
    }
    return null;
}

function withoutZone(string $address): string
{
    $zone = strpos($address, '%');
    return $zone === false ? $address : substr($address, 0, $zone);
}

// The packed addresses of the machine's interfaces, as they are now: an
// address added while the installation runs is answered at once.
function machineAddresses(): array
{
    $addresses = [];
    $interfaces = function_exists('net_get_interfaces') ? net_get_interfaces() : false;
    foreach ($interfaces ?: [] as $interface) {
        foreach ($interface['unicast'] ?? [] as $unicast) {
            $packed = isset($unicast['address']) ? @inet_pton(withoutZone($unicast['address'])) : false;
            if ($packed !== false) {
                $addresses[] = $packed;
            }
        }
    }
    return $addresses;
}

// Every address of 127.0.0.0/8 and ::1 reach this machine's loopback.
function isLoopback(string $packed): bool
{
    return (strlen($packed) === 4 && $packed[0] === "\x7f") || $packed === inet_pton('::1');
}

// localhost and the machine's name, also without its domain.
function machineNames(): array
{
    $names = ['localhost'];
    $name = strtolower(rtrim((string) gethostname(), '.'));
    if ($name !== '') {
        $names[] = $name;
        $names[] = explode('.', $name, 2)[0];
    }
    return $names;
}

function hostsAllowedPath(): string
{
    return rootDir() . '/lib/hosts.allowed';
}

// A text as one line of the web server's log: controls, quotes and
// backslashes escaped.
function printable(string $text): string
{
    return addcslashes($text, "\0..\37\"\\\177..\377");
}

// The names of lib/hosts.allowed, one a line, read anew for every request so
// that an edit counts at once; blanks around a name and everything from a #
// are ignored. A name is written as in a Host header, a port allowed and
// ignored; an IPv6 address with or without its brackets. Returns the names as
// the request's host is compared (hostOfHeader's form) and, apart, what was
// wrong with the file: lines that name no host, or why it cannot be read. No
// file is no extra name.
function allowedHostNames(): array
{
    $path = hostsAllowedPath();
    if (!file_exists($path)) {
        return [[], []];
    }
    $text = @file_get_contents($path, false, null, 0, HOSTS_ALLOWED_LIMIT);
    if ($text === false) {
        $why = error_get_last()['message'] ?? 'unknown error';
        return [[], ["cannot read $path: $why"]];
    }
    $names = [];
    $problems = [];
    foreach (explode("\n", $text) as $index => $line) {
        $entry = trim(explode('#', $line, 2)[0]);
        if ($entry === '') {
            continue;
        }
        $bare = filter_var($entry, FILTER_VALIDATE_IP, FILTER_FLAG_IPV6) !== false ? "[$entry]" : $entry;
        $host = hostOfHeader($bare);
        if ($host === null) {
            $problems[] = sprintf('%s line %d: "%s" is no host name; ignored', $path, $index + 1, printable($entry));
            continue;
        }
        $names[] = $host;
    }
    return [$names, $problems];
}

function isListedHost(string $host, array $names): bool
{
    $packed = filter_var($host, FILTER_VALIDATE_IP) !== false ? inet_pton($host) : false;
    foreach ($names as $name) {
        if ($name === $host) {
            return true;
        }
        // Addresses compare by value: ::ffff:0:1 and ::ffff:0.0.0.1 are one.
        if ($packed !== false && filter_var($name, FILTER_VALIDATE_IP) !== false && inet_pton($name) === $packed) {
            return true;
        }
    }
    return false;
}

function isMachineHost(string $host): bool
{
    if (filter_var($host, FILTER_VALIDATE_IP) !== false) {
        $packed = inet_pton($host);
        return $packed !== false && (isLoopback($packed) || in_array($packed, machineAddresses(), true));
    }
    return in_array($host, machineNames(), true);
}

// True when the request may be answered; otherwise it has been refused, and
// the log says so, with what is wrong in lib/hosts.allowed (said only then,
// so that a stray line does not cost a log line on every request).
function admitHost(): bool
{
    $header = $_SERVER['HTTP_HOST'] ?? '';
    $host = hostOfHeader($header);
    if ($host !== null && isMachineHost($host)) {
        return true;
    }
    [$names, $problems] = allowedHostNames();
    if ($host !== null && isListedHost($host, $names)) {
        return true;
    }
    error_log('refused a request for the host "' . printable($header) . '"');
    foreach ($problems as $problem) {
        error_log($problem);
    }
    sendText(421, MISDIRECTED);
    return false;
}

// ------------------------------------------------------------------ the page

function sendPage(array $state, string $notice, ?string $token): void
{
    header('Content-Type: text/html; charset=utf-8');
    header('Cache-Control: no-store');
    $ticks = html((string) $state['ticks']);
    $lastTick = html($state['last_tick'] ?? 'no tick yet');
    $restarts = html((string) $state['restarts']);
    $started = html($state['event_started'] ?? '-');
    $startedJson = json_encode($state['event_started'], JSON_HEX_TAG | JSON_HEX_AMP | JSON_HEX_APOS | JSON_HEX_QUOT);
    $pending = $state['restart_requested'] ? 'yes' : 'no';
    if ($token === null) {
        $notice = trim($notice . ' Restarting through this page is disabled: see the web server\'s log.');
        $form = '';
    } else {
        $tokenHtml = html($token);
        $form = <<<HTML
<form id="restart" method="post" action="/restart">
 <input type="hidden" name="token" value="$tokenHtml">
 <button type="submit">Restart the installation</button>
</form>
HTML;
    }
    $noticeHtml = html($notice);
    $noticeHidden = $notice === '' ? ' hidden' : '';
    echo <<<HTML
<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Zarvo demo game</title>
<link rel="icon" href="data:,">
<style>
 body { font-family: sans-serif; max-width: 40em; margin: 2em auto; }
 dt { font-weight: bold; } dd { margin: 0 0 .6em 0; font-family: monospace; font-size: 1.3em; }
 .notice { background: #ffe; border: 1px solid #cc9; padding: .5em; }
</style>
</head>
<body>
<h1>Zarvo demo game</h1>
<p id="notice" class="notice"$noticeHidden>$noticeHtml</p>
<dl>
 <dt>Ticks of the event system</dt><dd id="ticks">$ticks</dd>
 <dt>Last tick (database time)</dt><dd id="last_tick">$lastTick</dd>
 <dt>Event system started</dt><dd id="event_started">$started</dd>
 <dt>Restarts so far</dt><dd id="restarts">$restarts</dd>
 <dt>Restart pending</dt><dd id="restart_requested">$pending</dd>
</dl>
$form
<p>The launcher shows the tick times in the terminal's title. Machine-readable: <a href="/status.json">/status.json</a></p>
<script>
 const notice = document.getElementById('notice');
 function show(text) {
   notice.textContent = text;
   notice.hidden = text === '';
 }
 let eventStarted = $startedJson;
 let restartFrom = null;  // the event system's start when we asked for a restart
 async function refresh() {
   try {
     const r = await fetch('/status.json', {cache: 'no-store'});
     if (!r.ok) {
       return;  // the web server is up, the database not yet
     }
     const s = await r.json();
     for (const k of ['ticks', 'last_tick', 'event_started', 'restarts']) {
       document.getElementById(k).textContent = s[k] === null ? '-' : s[k];
     }
     document.getElementById('restart_requested').textContent = s.restart_requested ? 'yes' : 'no';
     eventStarted = s.event_started;
     if (restartFrom !== null && s.event_started !== null && s.event_started !== restartFrom) {
       restartFrom = null;
       show('The installation has restarted.');
     }
   } catch (e) { /* the installation is restarting */ }
 }
 // Every request shows up in the launcher's console (the page logs it), so
 // the page polls gently.
 setInterval(refresh, 5000);

 // Sent from the script, the page stays while the installation restarts and
 // shows the counter again once it is back.
 const form = document.getElementById('restart');
 if (form) {
   form.addEventListener('submit', async (event) => {
     event.preventDefault();
     try {
       const r = await fetch(form.action, {method: 'POST', body: new URLSearchParams(new FormData(form)),
                                           redirect: 'manual', cache: 'no-store'});
       if (r.type === 'opaqueredirect' || r.ok) {
         restartFrom = eventStarted;
         show('Restart requested: the event system passes it to the launcher, which restarts every service.');
       } else {
         show((await r.text()).trim());
       }
     } catch (e) {
       show('The web server did not answer; try again in a few seconds.');
     }
   });
 }
</script>
</body>
</html>

HTML;
}

const DATABASE_UNAVAILABLE = "The game's database is not available right now. Try again in a few seconds.\n";

// PHP's built-in server logs only the connections (Accepted, Closing); this
// line names the request and its answer. The path goes without its query, so
// that nothing a visitor sends after the ? lands in the log.
function logRequest(): void
{
    $method = $_SERVER['REQUEST_METHOD'] ?? '-';
    $path = parse_url($_SERVER['REQUEST_URI'] ?? '/', PHP_URL_PATH) ?: '/';
    $status = http_response_code();
    error_log(sprintf('%s %s %d', printable($method), printable($path), $status === false ? 200 : $status));
}

function handleRequest(): void
{
    register_shutdown_function('logRequest');
    if (!admitHost()) {
        return;
    }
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
    if ($route === 'POST /restart') {
        handleRestart();
        return;
    }
    try {
        $db = connectDatabase();
        $state = stateForJson(readState($db));
        $db->close();
    } catch (mysqli_sql_exception | RuntimeException $e) {
        error_log('database unavailable: ' . $e->getMessage());
        if (str_ends_with($path, '.json')) {
            sendJson(503, ['error' => 'database unavailable']);
        } else {
            sendText(503, DATABASE_UNAVAILABLE);
        }
        return;
    }
    if ($path === '/status.json') {
        sendJson(200, $state);
        return;
    }
    try {
        $token = restartToken();
    } catch (RuntimeException $e) {
        error_log('no restart token: ' . $e->getMessage());
        $token = null;
    }
    $notice = ($_GET['restart'] ?? '') === 'requested'
        ? 'Restart requested: the event system passes it to the launcher, which restarts every service.'
        : '';
    sendPage($state, $notice, $token);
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
