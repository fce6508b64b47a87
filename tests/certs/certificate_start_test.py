#!/usr/bin/env python3
"""The service's TLS identity at start, seen from outside the nimbrel executable.

Usage: certificate_start_test.py <nimbrel> [unittest args]

Every run of nimbrel goes through the network-namespace harness (a namespace
with only `lo`), tests/support/isolated (private /var/log and /var/lib) and a
private UTS namespace with a fixed host name, with XDG_CONFIG_HOME and
XDG_DATA_HOME in a scratch folder. Only the first-start cases let nimbrel make
its 4096-bit key; everything else uses throw-away 2048-bit pairs made here.
"""
import datetime
import fcntl
import os
import pty
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import termios
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "harness"))
import nimbrelnet  # noqa: E402

NIMBREL = None
NET = None
MATERIAL = None

HOST = "nimbrel-test.example"
VERSION = "1.3.1482.0"
PORT = 1444  # the default of a fresh configuration
SECOND_PORT = 1445
CHAIN_LIMIT = 5242880
CERT_NAME, KEY_NAME, CHAIN_NAME, HOST_NAME_FILE = "NimbrelCert.pem", "NimbrelKey.pem", "NimbrelChain.pem", "certhostname"

# A 4096-bit RSA key can take half a minute on a slow, busy CI core.
CREATE_TIMEOUT = 120
# Start-up with an existing pair, or a refusal, takes a fraction of a second.
READY_TIMEOUT = 20
EXIT_TIMEOUT = 10
# The service pauses two seconds after the signal before it stops.
STOP_TIMEOUT = 20

LOG_LINE = re.compile(r"^\d{4}\.\d\d\.\d\d \d\d:\d\d:\d\d\.\d{3} (.{15}) (.{5}) - (.*)$")
# Last line the listener logs once its socket is bound and its TLS context loaded.
LISTENING = "TLS 1.3  "
CREATING = "No certificate found, creating new selfsigned certificate for '{}' ..."
CREATED = "Certificate created successfully!"
REFUSED = ("appcontext", "FATAL", "checkAndInitCertificate failed, this should never happen!")
CHAIN_TOO_LARGE = ("Certificate chain file is larger than 5 MB, does not seem to be a chainFile. "
                   "Not loading certificate chain file '{}'")


def log_entries(lines):
    """(logger, level, message) of every log line."""
    entries = []
    for line in lines:
        m = LOG_LINE.match(line)
        if m:
            entries.append((m.group(1).strip(), m.group(2).strip(), m.group(3)))
    return entries


def openssl(*args, input_text=None):
    result = subprocess.run(["openssl", *args], input=input_text, capture_output=True, text=True)
    if result.returncode != 0:
        raise AssertionError("openssl %s failed: %s" % (" ".join(args), result.stderr))
    return result.stdout


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data, mode=0o644):
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)


def file_state(path):
    """Content, mode and modification time: all of it must survive a mere check."""
    info = os.stat(path)
    return read(path), stat.S_IMODE(info.st_mode), info.st_mtime_ns


def padded(pem, size):
    """The PEM text followed by comment lines up to exactly `size` bytes."""
    data = bytearray(pem)
    line = b"#" * 63 + b"\n"
    while len(data) + len(line) <= size:
        data += line
    if len(data) < size:
        data += b"#" * (size - len(data) - 1) + b"\n"
    assert len(data) == size
    return bytes(data)


def make_material(folder):
    """Throw-away 2048-bit pairs: one for HOST, one that serves as chain and as a foreign key."""
    paths = {name: os.path.join(folder, name) for name in
             ("host.crt", "host.key", "other.crt", "other.key", "encrypted.key")}
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=" + HOST,
            "-addext", "subjectAltName=DNS:" + HOST, "-keyout", paths["host.key"], "-out", paths["host.crt"])
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Nimbrel Test Chain",
            "-keyout", paths["other.key"], "-out", paths["other.crt"])
    openssl("pkey", "-in", paths["host.key"], "-aes256", "-passout", "pass:not-given", "-out", paths["encrypted.key"])
    for path in paths.values():
        os.chmod(path, 0o644)
    return paths


def setUpModule():
    global NET, MATERIAL
    MATERIAL = tempfile.mkdtemp(prefix="nimbrel-certs-")
    NET = nimbrelnet.Network(no_route=True).__enter__()


def tearDownModule():
    NET.close()
    shutil.rmtree(MATERIAL, ignore_errors=True)


class Home:
    """One scratch configuration: XDG folders, so configDir is <root>/xdg/config/."""

    def __init__(self, root):
        self.root = root
        self.xdg_config = os.path.join(root, "xdg")
        self.xdg_data = os.path.join(root, "data")
        self.log = os.path.join(root, "log")
        self.config = os.path.join(self.xdg_config, "config") + "/"
        for d in (self.config, self.xdg_data, self.log):
            os.makedirs(d)

    def file(self, name):
        return self.config + name

    def names(self):
        return sorted(os.listdir(self.config))


class CertificateStartCase(unittest.TestCase):
    material = None

    @classmethod
    def setUpClass(cls):
        if CertificateStartCase.material is None:
            CertificateStartCase.material = make_material(MATERIAL)
        cls.tmp = tempfile.mkdtemp(prefix="nimbrel-certs-case-")
        # Also runs when a subclass's setUpClass fails half-way.
        cls.addClassCleanup(shutil.rmtree, cls.tmp, ignore_errors=True)

    @classmethod
    def home(cls, name):
        return Home(os.path.join(cls.tmp, name))

    @staticmethod
    def command(home, args, host=HOST):
        inner = ["env", "-u", "SNAP_DATA", "XDG_CONFIG_HOME=" + home.xdg_config, "XDG_DATA_HOME=" + home.xdg_data,
                 NIMBREL, *args]
        # A private UTS namespace, so the machine's own host name is never touched.
        uts = ["unshare", "--uts", "sh", "-c", 'hostname "$0" && exec "$@"', host, *inner]
        return nimbrelnet.isolated(uts, log_dir=home.log)

    @classmethod
    def start(cls, home, args=(), host=HOST):
        return NET.start(cls.command(home, args, host))

    def wait_listening(self, service, timeout=READY_TIMEOUT):
        if service.wait_for(LISTENING, timeout=timeout) is None:
            self.fail("service did not start listening:\n" + "\n".join(service.lines()))

    @staticmethod
    def stop(*services):
        """SIGTERM to all at once (each pauses before stopping); their exit codes."""
        for service in services:
            service.process.send_signal(signal.SIGTERM)
        return [service.finish(timeout=STOP_TIMEOUT) for service in services]

    @staticmethod
    def get_status(host, port, cafile):
        return NET.run(["curl", "-sS", "--max-time", "10", "--cacert", cafile, "--resolve",
                        "%s:%d:127.0.0.1" % (host, port), "https://%s:%d/status" % (host, port)],
                       capture_output=True, timeout=20)

    def assert_status(self, result):
        self.assertEqual((result.returncode, result.stdout), (0, VERSION), result.stderr)

    def run_to_exit(self, home, args, stdin=subprocess.DEVNULL):
        """Runs a start that must end on its own, with a terminal as controlling terminal.

        Returns (exit code or None when it hung, log lines, what was written to the terminal).
        A pass-phrase prompt would show on the terminal and then block until the deadline.
        """
        master, slave = pty.openpty()
        terminal = os.ttyname(slave)
        os.close(slave)

        def take_terminal():
            os.setsid()
            fd = os.open(terminal, os.O_RDWR)
            fcntl.ioctl(fd, termios.TIOCSCTTY, 0)
            os.close(fd)

        process = NET.popen(self.command(home, args), stdin=stdin, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, errors="replace", preexec_fn=take_terminal)
        watched = nimbrelnet.Watched(process)
        try:
            code = process.wait(timeout=EXIT_TIMEOUT)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
            code = None
        watched.finish(stdin_text="", timeout=EXIT_TIMEOUT)
        os.set_blocking(master, False)
        on_terminal = b""
        try:
            while True:
                chunk = os.read(master, 4096)
                if not chunk:
                    break
                on_terminal += chunk
        except OSError:  # EAGAIN: nothing more; EIO: terminal closed
            pass
        os.close(master)
        return code, watched.lines(), on_terminal.decode(errors="replace")


class FirstStartTest(CertificateStartCase):
    """A fresh configuration gets its own pair; a lone key is replaced by a new pair.

    Both starts generate a 4096-bit key, side by side to halve the wait.
    """

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.fresh = cls.home("fresh")
        cls.rekey = cls.home("rekey")
        cls.old_key = read(cls.material["other.key"])
        write(cls.rekey.file(KEY_NAME), cls.old_key, 0o644)
        write(cls.rekey.file(CHAIN_NAME), read(cls.material["other.crt"]))
        # The machine was renamed since the last pair was made.
        write(cls.rekey.file(HOST_NAME_FILE), b"nimbrel-old.example")

        cls.started_at = time.time()
        services = [cls.start(cls.fresh), cls.start(cls.rekey, ["-p", str(SECOND_PORT)])]
        try:
            for service in services:
                if service.wait_for(LISTENING, timeout=CREATE_TIMEOUT) is None:
                    raise AssertionError("service did not start:\n" + "\n".join(service.lines()))
            cls.fresh_status = cls.get_status(HOST, PORT, cls.fresh.file(CERT_NAME))
            cls.rekey_status = cls.get_status("nimbrel-old.example", SECOND_PORT, cls.rekey.file(CERT_NAME))
        finally:
            cls.exit_codes = cls.stop(*services)
        cls.finished_at = time.time()
        cls.fresh_log = log_entries(services[0].lines())
        cls.rekey_log = log_entries(services[1].lines())

    def assert_created(self, log, host):
        self.assertEqual(log.count(("appcontext", "INFO", CREATING.format(host))), 1, log)
        self.assertEqual(log.count(("appcontext", "INFO", CREATED)), 1, log)
        self.assertEqual([e for e in log if e[1] in ("ERROR", "FATAL")], [])

    def assert_pem_files(self, home):
        cert = read(home.file(CERT_NAME)).decode()
        self.assertTrue(cert.startswith("Certificate:\n"), cert[:200])
        self.assertEqual(cert.count("-----BEGIN CERTIFICATE-----"), 1)
        pem = cert[cert.index("-----BEGIN CERTIFICATE-----"):]
        self.assertTrue(pem.endswith("-----END CERTIFICATE-----\n"), cert[-200:])
        self.assertEqual(openssl("x509", "-in", home.file(CERT_NAME)), pem)

        key = read(home.file(KEY_NAME)).decode()
        self.assertTrue(key.startswith("-----BEGIN PRIVATE KEY-----\n"), key[:100])
        self.assertTrue(key.endswith("-----END PRIVATE KEY-----\n"), key[-100:])
        self.assertEqual(key.count("-----BEGIN"), 1)
        self.assertEqual(stat.S_IMODE(os.stat(home.file(KEY_NAME)).st_mode), 0o600)
        self.assertIn("Key is valid", openssl("pkey", "-in", home.file(KEY_NAME), "-check", "-noout"))
        self.assertEqual(openssl("pkey", "-in", home.file(KEY_NAME), "-pubout"),
                         openssl("x509", "-in", home.file(CERT_NAME), "-noout", "-pubkey"))

    def test_first_start_writes_a_self_signed_pair_for_the_host_name(self):
        self.assertEqual(self.exit_codes[0], 0)
        self.assert_created(self.fresh_log, HOST)
        self.assertEqual(self.fresh.names(), sorted(["Nimbrel.cfg", CERT_NAME, KEY_NAME, HOST_NAME_FILE]))
        self.assert_pem_files(self.fresh)
        self.assertEqual(read(self.fresh.file(HOST_NAME_FILE)), HOST.encode())
        self.assert_status(self.fresh_status)

    def test_created_certificate_is_what_a_server_certificate_needs(self):
        cert = self.fresh.file(CERT_NAME)
        self.assertEqual(openssl("verify", "-CAfile", cert, "-purpose", "sslserver", "-verify_hostname", HOST, cert),
                         cert + ": OK\n")
        text = openssl("x509", "-in", cert, "-noout", "-text")
        self.assertIn("Version: 3 (0x2)", text)
        self.assertEqual(re.findall(r"Signature Algorithm: (\S+)", text), ["sha256WithRSAEncryption"] * 2)
        self.assertIn("Public-Key: (4096 bit)", text)
        self.assertIn("Exponent: 65537 (0x10001)", text)

        name = (r"C = ZZ, ST = Vestmark, L = Tallobrunn, O = Quorvel Technologies Gmbh, CN = " + re.escape(HOST)
                + r", emailAddress = [^@\s,]+@[^@\s,]+")
        self.assertRegex(text, r"\n\s+Issuer: " + name + "\n")
        self.assertRegex(text, r"\n\s+Subject: " + name + "\n")
        issuer = re.search(r"Issuer: (.*)", text).group(1)
        self.assertEqual(re.search(r"Subject: (.*)", text).group(1), issuer)

        extensions = re.search(r"X509v3 extensions:\n(.*?)\n    Signature Algorithm", text, re.S).group(1)
        self.assertEqual(re.findall(r"^ {12}(\S.*?):( critical)? ?\n {16}(.*)$", extensions, re.M), [
            ("X509v3 Subject Alternative Name", "", "DNS:" + HOST),
            ("Netscape SSL Server Name", "", HOST),
            ("X509v3 Key Usage", "", "Digital Signature, Key Encipherment, Data Encipherment"),
            ("X509v3 Extended Key Usage", "", "TLS Web Server Authentication"),
        ])

        dates = dict(line.split("=", 1) for line in
                     openssl("x509", "-in", cert, "-noout", "-startdate", "-enddate").splitlines())

        def moment(value):
            parsed = datetime.datetime.strptime(value, "%b %d %H:%M:%S %Y GMT")
            return parsed.replace(tzinfo=datetime.timezone.utc).timestamp()

        not_before, not_after = moment(dates["notBefore"]), moment(dates["notAfter"])
        self.assertGreaterEqual(not_before, int(self.started_at) - 1)
        self.assertLessEqual(not_before, self.finished_at + 1)
        self.assertEqual(not_after - not_before, 3650 * 86400)

    def test_every_created_certificate_has_its_own_positive_serial(self):
        serials = [openssl("x509", "-in", home.file(CERT_NAME), "-noout", "-serial").strip()
                   for home in (self.fresh, self.rekey)]
        for serial in serials:
            self.assertRegex(serial, r"^serial=[0-9A-F]+$")
            self.assertGreater(int(serial[len("serial="):], 16), 0)
        self.assertNotEqual(serials[0], serials[1])

    def test_a_key_without_certificate_is_replaced_by_a_new_pair_for_the_stored_name(self):
        self.assertEqual(self.exit_codes[1], 0)
        self.assert_created(self.rekey_log, "nimbrel-old.example")
        self.assertNotEqual(read(self.rekey.file(KEY_NAME)), self.old_key)
        self.assert_pem_files(self.rekey)
        self.assertIn("CN = nimbrel-old.example,", openssl("x509", "-in", self.rekey.file(CERT_NAME), "-noout",
                                                            "-subject"))
        self.assertIn("Private-Key: (4096 bit", openssl("pkey", "-in", self.rekey.file(KEY_NAME), "-noout",
                                                        "-text"))
        self.assertEqual(read(self.rekey.file(HOST_NAME_FILE)), b"nimbrel-old.example")
        # The chain belonged to the old pair and must not be served with the new one.
        self.assertFalse(os.path.exists(self.rekey.file(CHAIN_NAME)))
        self.assert_status(self.rekey_status)

    def test_second_start_reuses_the_pair_even_after_a_rename(self):
        names = (CERT_NAME, KEY_NAME, HOST_NAME_FILE)
        before = {name: file_state(self.fresh.file(name)) for name in names}
        service = self.start(self.fresh, host="nimbrel-renamed.example")
        try:
            self.wait_listening(service)
            status = self.get_status(HOST, PORT, self.fresh.file(CERT_NAME))
        finally:
            exit_code, = self.stop(service)
        self.assertEqual(exit_code, 0)
        self.assert_status(status)
        log = log_entries(service.lines())
        self.assertFalse([e for e in log if e[2] == CREATED or e[2].startswith("No certificate found")], log)
        self.assertEqual([e for e in log if e[1] in ("ERROR", "FATAL")], [])
        self.assertEqual({name: file_state(self.fresh.file(name)) for name in names}, before)


class GivenFilesTest(CertificateStartCase):
    """-c/-k/-a files are checked and used, never created or changed; the chain has a size limit."""

    def test_chain_size_limit_and_given_files_untouched(self):
        exact = os.path.join(self.tmp, "exact-chain.pem")
        over = os.path.join(self.tmp, "over-chain.pem")
        chain_pem = read(self.material["other.crt"])
        write(exact, padded(chain_pem, CHAIN_LIMIT))
        write(over, padded(chain_pem, CHAIN_LIMIT + 1))
        given = [self.material["host.crt"], self.material["host.key"], exact, over]
        before = {path: file_state(path) for path in given}

        exact_home, over_home = self.home("exact"), self.home("over")
        pair = ["-c", self.material["host.crt"], "-k", self.material["host.key"]]
        services = [self.start(exact_home, pair + ["-a", exact]),
                    self.start(over_home, pair + ["-a", over, "-p", str(SECOND_PORT)])]
        try:
            for service in services:
                self.wait_listening(service)
            statuses = [self.get_status(HOST, port, self.material["host.crt"]) for port in (PORT, SECOND_PORT)]
            served = NET.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % PORT, "-servername", HOST,
                              "-showcerts"], input="", capture_output=True, timeout=20)
        finally:
            exit_codes = self.stop(*services)

        self.assertEqual(exit_codes, [0, 0])
        for status in statuses:
            self.assert_status(status)
        exact_log, over_log = (log_entries(s.lines()) for s in services)
        self.assertEqual([e for e in exact_log if e[1] in ("ERROR", "FATAL")], [])
        self.assertEqual(served.stdout.count("-----BEGIN CERTIFICATE-----"), 2, served.stdout)
        self.assertIn(" s:CN = Nimbrel Test Chain\n", served.stdout)
        self.assertEqual([e for e in over_log if e[1] in ("ERROR", "FATAL")],
                         [("appcontext", "ERROR", CHAIN_TOO_LARGE.format(over))])

        self.assertEqual({path: file_state(path) for path in given}, before)
        for home in (exact_home, over_home):
            self.assertEqual(home.names(), ["Nimbrel.cfg"])


class RefusalTest(CertificateStartCase):
    """Starts that must end at once with exit 1 and say why, without a prompt or a hang."""

    def test_unusable_certificate_or_key_stops_the_start(self):
        m = self.material
        missing = os.path.join(self.tmp, "missing.pem")
        fifo = os.path.join(self.tmp, "fifo.pem")
        os.mkfifo(fifo)
        # (name, arguments, what the service must say, stdin)
        cases = [
            ("-c names nothing", ["-c", missing, "-k", m["host.key"]],
             "Certificate set by parameter, but file does not exit! File: " + missing, None),
            ("-c without -k", ["-c", m["host.crt"]],
             "Certificate set by parameter, but missing private key file!", None),
            ("-k names nothing", ["-c", m["host.crt"], "-k", missing],
             "Private key set by parameter, but file does not exit! File: " + missing, None),
            ("key is a certificate", ["-c", m["host.crt"], "-k", m["host.crt"]],
             "Check of the private key file failed!" + m["host.crt"], None),
            ("certificate is a key", ["-c", m["host.key"], "-k", m["host.key"]],
             "Check of the certificate file failed! File: " + m["host.key"], None),
            ("encrypted key", ["-c", m["host.crt"], "-k", m["encrypted.key"]],
             "Check of the private key file failed!" + m["encrypted.key"], None),
            # stdin stays open without data: reading it would hang.
            ("certificate from a pipe", ["-c", "/dev/stdin", "-k", m["host.key"]],
             "Check of the certificate file failed! File: /dev/stdin", subprocess.PIPE),
            ("certificate from a FIFO", ["-c", fifo, "-k", m["host.key"]],
             "Check of the certificate file failed! File: " + fifo, None),
            ("key from a FIFO", ["-c", m["host.crt"], "-k", fifo],
             "Check of the private key file failed!" + fifo, None),
        ]
        given = list(m.values())
        before = {path: file_state(path) for path in given}
        for index, (name, args, said, stdin) in enumerate(cases):
            with self.subTest(name):
                home = self.home("refusal-%d" % index)
                started = time.monotonic()
                code, lines, on_terminal = self.run_to_exit(home, args, stdin or subprocess.DEVNULL)
                self.assertIsNotNone(code, "start did not end:\n" + "\n".join(lines) + "\nterminal: " + on_terminal)
                self.assertLess(time.monotonic() - started, EXIT_TIMEOUT)
                self.assertEqual(code, 1, lines)
                self.assertEqual(on_terminal, "")
                log = log_entries(lines)
                self.assertIn(("appcontext", "ERROR", said), log)
                self.assertIn(REFUSED, log)
                self.assertFalse([e for e in log if LISTENING in e[2]], lines)
                self.assertEqual(home.names(), ["Nimbrel.cfg"])
        self.assertFalse(os.path.exists(missing))
        self.assertTrue(stat.S_ISFIFO(os.stat(fifo).st_mode))
        self.assertEqual({path: file_state(path) for path in given}, before)

    def test_certificate_without_key_is_not_replaced(self):
        home = self.home("cert-only")
        cert = home.file(CERT_NAME)
        write(cert, read(self.material["host.crt"]))
        before = file_state(cert)
        code, lines, on_terminal = self.run_to_exit(home, [])
        self.assertEqual(code, 1, lines)
        log = log_entries(lines)
        self.assertIn(("appcontext", "ERROR",
                       "Certification file '" + cert + "' exists, but keyFile '" + home.file(KEY_NAME)
                       + "' does not. Either add the corresponding keyFile, or delete the certification file, to let "
                       "Calvexa generate a self-signed on startup if not provided by parameter."), log)
        self.assertIn(REFUSED, log)
        self.assertEqual(file_state(cert), before)
        self.assertEqual(home.names(), sorted(["Nimbrel.cfg", CERT_NAME]))

    def test_key_that_does_not_belong_to_the_certificate_is_refused(self):
        home = self.home("foreign-key")
        code, lines, _ = self.run_to_exit(home, ["-c", self.material["host.crt"], "-k", self.material["other.key"]])
        self.assertEqual(code, 1, lines)
        self.assertIn(("main", "FATAL", "Starting Calvexa server failed, exiting."), log_entries(lines))
        self.assertEqual(home.names(), ["Nimbrel.cfg"])


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    NIMBREL = os.path.abspath(sys.argv.pop(1))
    nimbrelnet.require()
    unittest.main()
