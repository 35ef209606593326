#!/usr/bin/env python3
"""Writes the seed corpora under corpus/<target>/ from the documented cases of
the configuration file, the status channel, the port prompt, the relay, the
command line and the control endpoint's requests.
Run it again after changing a case; the files are kept in the tree."""

import hashlib
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def chunked(*chunks):
    """The chunk encoding of fuzz_status and fuzz_relay."""
    out = b""
    for chunk in chunks:
        assert 1 <= len(chunk) <= 1023
        out += struct.pack("<H", len(chunk) - 1) + chunk
    return out


def tick(average, recent):
    return b"\x1f" + struct.pack("<II", average, recent)


def port_input(failures, first, seed, answers):
    return bytes([failures]) + struct.pack("<i", first) + bytes([seed]) + answers


CONFIG = [
    b"",
    b"webPort=81\n",
    b"webPort=81",
    b"webPort=80\nwebPort=81\n",
    b"\n\nsome text\nwebPort=81\n",
    b"# a = b\nwebPort=81\n",
    b"webPort =81\n",
    b" webPort=81\n",
    b"WEBPORT=81\n",
    b"webPort= 81\n",
    b"webPort=81abc\n",
    b"webPort=abc\n",
    b"webPort=\n",
    b"webPort=0x50\n",
    b"webPort=+82\n",
    b"webPort=-5\n",
    b"webPort=81\r\n",
    b"=81\n",
    b"webPort==81\n",
    b"webPort=81=82\n",
    b"webPort=81\n\xffwebPort=82\n",
    b"webPort=81\nfoo=1\n",
    b"x" * 99 + b"\n",
    b"x" * 100 + b"\n",
    b"webPort=" + b"1" * 100 + b"\n",
    b"webPort=%d\n" % (2 ** 32 + 80),
    b"webPort=99999999999999999999999\n",
    b"webPort=-99999999999999999999999\n",
    b"webPort\x00junk=81\n",
    b"webPort=\x00=81\n",
    b"webPort=8\x001\n",
    b"webPort=-2147483648\n",
    b"webPort=4294967295\n",
]

STATUS = [
    chunked(tick(40, 52)),
    chunked(b"\x19"),
    chunked(tick(25, 31)),
    chunked(tick(0x1F1F1F1F, 0x19191919)),
    chunked(tick(1, 2) + tick(3, 4)),
    chunked(b"xx" + tick(5, 6)[:4], tick(5, 6)[4:] + b"yy"),
    chunked(tick(0x19, 0x1F)[:1], tick(0x19, 0x1F)[1:5], tick(0x19, 0x1F)[5:]),
    chunked(tick(7, 8) + b"\x19" + tick(9, 10)),
    chunked(b"\x19" + tick(9, 10)),
    chunked(b"\x19", b"\x19"),
    chunked(b"Some text with \x19 and \x1f in it\n"),
    chunked(tick(2 ** 31, 2 ** 32 - 1)),
    chunked(b"z" * 1014 + tick(11, 12)[:5], tick(11, 12)[5:] + b"\x19"),
    # A marker near the end of the stream: what follows is its payload so far,
    # a restart byte among it included.
    chunked(b"\x1f\x1f\x19"),
]

PORT = [
    port_input(0, 8080, 1, b""),
    port_input(1, 80, 2, b"\n"),
    port_input(1, 80, 3, b"0\n"),
    port_input(1, 80, 4, b"-5\n"),
    port_input(1, 80, 5, b"abc\n"),
    port_input(1, 80, 6, b"  +8081x\n"),
    port_input(2, 80, 7, b"123456789012\n"),
    port_input(2, 80, 8, b"8081\n8082\n"),
    port_input(3, 80, 9, b""),
    port_input(1, 0, 10, b""),
    port_input(1, 70000, 11, b"\n"),
    port_input(1, -1, 12, b"99999\n8080\n"),
    port_input(1, 80, 13, b"80\x0081\n"),
]

RELAY = [
    chunked(b"plain text\n"),
    chunked(b"\x1b[31mred\x1b[0m\n"),
    chunked(b"a\x00b\x01c\x1fd\x7fe\tf\rg\n"),
    chunked(b"\xc2\x9b31m \xc2\x80 \xc2\xa0 \xc3\xa9"),
    chunked(b"split \xc2", b"\x9b end"),
    chunked(b"lead \xc2", b"\xc2", b"\x85"),
    chunked(b"01234567\x1b89abcdef\x7f" * 8),
    # Raw 8-bit C1 controls, and well-formed UTF-8 whose continuation bytes
    # are 0x80..0x9F.
    chunked(b"\x9b31m raw \x80 \x9f \x85"),
    chunked(b"\xc3\x80 \xe2\x80\x94 \xf0\x9f\x98\x80 \xed\x9f\xbf \xf4\x8f\xbf\xbf"),
    chunked(b"a" * 100 + b"\x9b" + b"b" * 100 + b"\xe2\x80\x94" + b"c" * 100),
    # Overlong forms, a surrogate, a code point past U+10FFFF, a stray
    # continuation byte.
    chunked(b"\xe0\x80\x9b \xf0\x80\x80\x80 \xf4\x90\x80\x80 \xed\xa0\x80 \xc0\x80 \xc3\xa9\x80"),
    # Sequences split between reads, cut short, and held at the end.
    chunked(b"emoji \xf0", b"\x9f", b"\x98\x80 end"),
    chunked(b"cut \xe2\x80", b"x \xf0\x9f", b"\x1b \xe2", b"\xc2\x9b"),
    chunked(b"ends in \xf0\x9f\x98"),
]


def words(*argv):
    """The argument vector of fuzz_options: the words after the program's name,
    each ended by a zero byte."""
    return b"".join(word + b"\0" for word in argv)


def control(clients, *records, end_all=False, accept=False, flip=False):
    """The input of fuzz_control_request: its settings byte, then records."""
    settings = (clients - 1) << 4 | (1 if end_all else 0) | (2 if accept else 0) | (4 if flip else 0)
    return bytes([settings]) + b"".join(records)


def send(client, data=b"", end=False, clock=False):
    """One record: client sends data (none: it only connects), then maybe ends
    its side; clock moves the time on by the request deadline first."""
    header = client | (0x10 if end else 0) | (0x40 if clock else 0)
    if not data:
        return bytes([header | 0x80])
    if len(data) <= 256:
        return bytes([header, len(data) - 1]) + data
    assert 258 <= len(data) <= 513
    return bytes([header | 0x20, len(data) - 258]) + data


OPTIONS = [
    b"",
    words(b"--help"),
    words(b"-h"),
    words(b"--version"),
    words(b"--help", b"status"),
    words(b"status"),
    words(b"status", b"--json"),
    words(b"--json"),
    words(b"stop", b"--json"),
    words(b"stop"),
    words(b"stop", b"--force"),
    words(b"--force", b"stop", b"--force"),
    words(b"--force"),
    words(b"status", b"--force"),
    words(b"--force=1", b"stop"),
    words(b"restart"),
    words(b"status", b"stop"),
    words(b"bogus"),
    words(b"-"),
    words(b"--"),
    words(b""),
    words(b"--on-crash=restart"),
    words(b"--on-crash", b"exit"),
    words(b"--on-crash", b"--no-title"),
    words(b"--on-crash", b""),
    words(b"--on-crash="),
    words(b"--on-crash=crash"),
    words(b"--tick-timeout=86400"),
    words(b"--tick-timeout=86401"),
    words(b"--tick-timeout=0"),
    words(b"--tick-timeout=007"),
    words(b"--tick-timeout=-5"),
    words(b"--no-title", b"--no-prompt"),
    words(b"--no-title=1"),
    words(b"--no-title", b"--no-title"),
    words(b"--log=zarvo.log", b"--log-size=4k", b"--log-keep=0"),
    words(b"--log", b"zarvo.log", b"--log-size", b"1024G", b"--log-keep", b"99"),
    words(b"--log=a", b"--log-size=4095"),
    words(b"--log=a", b"--log-size=1025G"),
    words(b"--log=a", b"--log-size=1048576M"),
    words(b"--log=a", b"--log-size=18446744073709551616k"),
    words(b"--log=a", b"--log-size=k"),
    words(b"--log=a", b"--log-keep=100"),
    words(b"--log-size=4k"),
    words(b"--log-keep=3"),
    words(b"--log", b"a" * 4096),
    words(b"--log=" + b"a" * 4095),
    words(b"--log=a=b"),
    words(b"--log=", b"status"),
    words(b"stop", b"--on-crash=exit"),
    words(b"--on-crash=exit", b"stop"),
    words(b"--no-such-option-with-a-long-name-over-forty-bytes=1"),
    words(b"bad\x1b[31m-word-with-\x9b-and-more-than-forty-bytes-in-it"),
    words(b"--\x1b]0;title\x07"),
    words(b"-x=5"),
    words(b"--help=1"),
]

CONTROL = [
    control(1, send(0, b"status\n")),
    control(1, send(0, b"status-json\n", end=True)),
    control(1, send(0, b"stop\n"), accept=True),
    control(1, send(0, b"restart\n"), accept=True),
    control(1, send(0, b"stop\n")),
    control(2, send(0, b"stop\n"), send(1, b"stop-force\n"), accept=True),
    control(1, send(0, b"stop-force\r\n")),
    control(1, send(0, b"stop-forced\n")),
    control(1, send(0, b"sta"), send(0, b"tus\n")),
    control(1, send(0, b"status\r\n")),
    control(1, send(0, b"stop\r\r\n"), accept=True),
    control(1, send(0, b"status\0junk\n")),
    control(1, send(0, b"stop", end=True), accept=True),
    control(1, send(0, b"restart"), end_all=True, accept=True),
    control(1, send(0, b"\n")),
    control(1, send(0, b"\r\n")),
    control(1, send(0, b"status\nstop\n")),
    control(1, send(0, b"x" * 255 + b"\n")),
    control(1, send(0, b"x" * 256)),
    control(1, send(0, b"x" * 280 + b"\n" + b"y" * 19)),
    control(1, send(0, b"x" * 200), send(0, b"y" * 100 + b"\n")),
    control(1, send(0), send(0, end=True)),
    control(1, send(0, b"stat"), send(0, clock=True)),
    control(2, send(0, b"stat"), send(1, b"status\n", clock=True)),
    control(9, *[send(k, b"s") for k in range(9)]),
    control(9, *[send(k, b"s") for k in range(8)], send(0, b"top\n"), send(0, end=True), send(8, b"status\n")),
    control(3, send(0, b"stop\n"), send(1, b"stop\n"), send(2, b"stop\n"), accept=True, flip=True),
    control(2, send(0, b"stop\n"), send(0, b"more bytes\n"), send(1, b"restart\n"), accept=True),
    control(2, send(0, b"stop\n", end=True), send(1, b"stop\n"), end_all=True, accept=True),
]


def write(target, cases):
    directory = os.path.join(HERE, "corpus", target)
    os.makedirs(directory, exist_ok=True)
    for case in cases:
        name = hashlib.sha1(case).hexdigest()
        with open(os.path.join(directory, name), "wb") as f:
            f.write(case)


write("fuzz_config", CONFIG)
write("fuzz_status", STATUS)
write("fuzz_port", PORT)
write("fuzz_relay", RELAY)
write("fuzz_options", OPTIONS)
write("fuzz_control_request", CONTROL)
