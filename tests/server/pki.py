"""Keys and certificates of the test server.

Made once at start: a trusted TLS CA with a server certificate for
127.0.0.1/localhost, a second CA that no client trusts with its own server
certificate, the SSH user CA (an ssh-keygen key), and principal keys made on
demand. Private keys are written with mode 0600.
"""

import asyncio
import base64
import datetime
import ipaddress
import os
import subprocess
import uuid

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, padding, rsa
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

import sshwire


def _write(path, data, mode=0o644):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
    with os.fdopen(fd, "wb") as f:
        f.write(data)
    os.chmod(path, mode)


def _name(cn):
    return x509.Name([x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Kovra Test"),
                      x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def _make_ca(cn, now):
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (x509.CertificateBuilder()
            .subject_name(_name(cn)).issuer_name(_name(cn))
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(hours=1))
            .not_valid_after(now + datetime.timedelta(days=7))
            .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
            .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                                         content_commitment=False, key_encipherment=False,
                                         data_encipherment=False, key_agreement=False,
                                         encipher_only=False, decipher_only=False), critical=True)
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
            .sign(key, hashes.SHA256()))
    return key, cert


_LOOPBACK_NAMES = ("localhost", "127.0.0.1", "::1")


def _make_leaf(ca_key, ca_cert, cn, now, public_key=None, server=True, names=_LOOPBACK_NAMES,
               not_before=None, not_after=None):
    key = None
    if public_key is None:
        key = ec.generate_private_key(ec.SECP256R1())
        public_key = key.public_key()
    b = (x509.CertificateBuilder()
         .subject_name(_name(cn)).issuer_name(ca_cert.subject)
         .public_key(public_key)
         .serial_number(x509.random_serial_number())
         .not_valid_before(not_before or now - datetime.timedelta(hours=1))
         .not_valid_after(not_after or now + datetime.timedelta(days=2))
         .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
         .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()),
                        critical=False))
    if server:
        alt = []
        for n in names:
            try:
                alt.append(x509.IPAddress(ipaddress.ip_address(n)))
            except ValueError:
                alt.append(x509.DNSName(n))
        b = (b.add_extension(x509.SubjectAlternativeName(alt), critical=False)
             .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False))
    else:
        b = b.add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.CLIENT_AUTH]), critical=False)
    return key, b.sign(ca_key, hashes.SHA256())


def _pem(cert):
    return cert.public_bytes(serialization.Encoding.PEM)


def _key_pem(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


class TlsIdentity:
    """A CA and a server certificate it issued, written into the state dir."""

    def __init__(self, state_dir, prefix, ca_cn, now, files):
        self.ca_key, self.ca_cert = _make_ca(ca_cn, now)
        self.key, self.cert = _make_leaf(self.ca_key, self.ca_cert, "127.0.0.1", now)
        self.ca_pem_path = os.path.join(state_dir, prefix + "ca.pem")
        self.cert_pem_path = os.path.join(state_dir, prefix + "server.pem")
        self.chain_path = os.path.join(state_dir, prefix + "server-chain.pem")
        self.key_path = os.path.join(state_dir, prefix + "server.key")
        _write(self.ca_pem_path, _pem(self.ca_cert))
        _write(self.cert_pem_path, _pem(self.cert))
        _write(self.chain_path, _pem(self.cert) + _pem(self.ca_cert))
        _write(self.key_path, _key_pem(self.key), 0o600)
        files.extend([self.ca_pem_path, self.cert_pem_path, self.chain_path, self.key_path])

    def ssl_context(self):
        import ssl
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        ctx.load_cert_chain(self.chain_path, self.key_path)
        return ctx

    def issue_x509_for(self, public_key, cn):
        """An X.509 client certificate for an SSH user key, DER chain leaf first."""
        now = datetime.datetime.now(datetime.timezone.utc)
        _, cert = _make_leaf(self.ca_key, self.ca_cert, cn, now, public_key=public_key, server=False)
        return [cert.public_bytes(serialization.Encoding.DER),
                self.ca_cert.public_bytes(serialization.Encoding.DER)]


class SentinelIdentity:
    """A server certificate that a client trusting the test CA must refuse,
    with its chain, written into the state dir:

    - "impostor": from a CA that carries the test CA's very name but another key;
    - "other_ca": from the untrusted CA;
    - "expired": from the test CA, valid until yesterday;
    - "wrong_name": from the test CA, naming only another host.
    """

    KINDS = ("impostor", "other_ca", "expired", "wrong_name")

    def __init__(self, state_dir, kind, trusted, untrusted, now, files):
        ca_key, ca_cert = trusted.ca_key, trusted.ca_cert
        names, not_before, not_after = _LOOPBACK_NAMES, None, None
        if kind == "impostor":
            ca_key, ca_cert = _make_ca("Kovra Test CA", now)
        elif kind == "other_ca":
            ca_key, ca_cert = untrusted.ca_key, untrusted.ca_cert
        elif kind == "expired":
            not_before = now - datetime.timedelta(days=3)
            not_after = now - datetime.timedelta(days=1)
        elif kind == "wrong_name":
            names = ("kovra-elsewhere.example",)
        else:
            raise ValueError(kind)
        self.key, self.cert = _make_leaf(ca_key, ca_cert, "127.0.0.1", now, names=names,
                                         not_before=not_before, not_after=not_after)
        self.chain_path = os.path.join(state_dir, "sentinel-%s-chain.pem" % kind)
        self.key_path = os.path.join(state_dir, "sentinel-%s.key" % kind)
        _write(self.chain_path, _pem(self.cert) + _pem(ca_cert))
        _write(self.key_path, _key_pem(self.key), 0o600)
        files.extend([self.chain_path, self.key_path])

    def ssl_context(self):
        import ssl
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        ctx.load_cert_chain(self.chain_path, self.key_path)
        return ctx


# --- principal keys -------------------------------------------------------

_CURVES = {
    "ecdsa-nistp256": (ec.SECP256R1, "nistp256", hashes.SHA256),
    "ecdsa-nistp384": (ec.SECP384R1, "nistp384", hashes.SHA384),
    "ecdsa-nistp521": (ec.SECP521R1, "nistp521", hashes.SHA512),
}

_RSA_HASHES = {"ssh-rsa": hashes.SHA1, "rsa-sha2-256": hashes.SHA256, "rsa-sha2-512": hashes.SHA512}


class SignatureTypeError(ValueError):
    pass


class PrincipalKey:
    """A key that the server keeps and signs with on a user's behalf."""

    def __init__(self, kind):
        self.kind = kind
        if kind == "rsa":
            self.key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
            self.size = 2048
        elif kind in _CURVES:
            self.key = ec.generate_private_key(_CURVES[kind][0]())
            self.size = self.key.curve.key_size
        elif kind == "ed25519":
            self.key = ed25519.Ed25519PrivateKey.generate()
            self.size = 256
        else:
            raise ValueError("unknown principal key type %r" % kind)
        line = self.key.public_key().public_bytes(serialization.Encoding.OpenSSH,
                                                  serialization.PublicFormat.OpenSSH)
        self.ssh_type, b64 = line.decode().split()[:2]
        self.blob = sshwire.b64_raw_decode(b64.rstrip("="))
        self.line = line.decode()

    def allowed_types(self):
        if self.kind == "rsa":
            return list(_RSA_HASHES)
        return [self.ssh_type]

    def sign(self, sig_type, data):
        """The SSH signature blob: string type, string raw signature."""
        if sig_type not in self.allowed_types():
            raise SignatureTypeError("signature type %s not supported by key type %s"
                                     % (sig_type, self.ssh_type))
        if self.kind == "rsa":
            raw = self.key.sign(data, padding.PKCS1v15(), _RSA_HASHES[sig_type]())
        elif self.kind in _CURVES:
            der = self.key.sign(data, ec.ECDSA(_CURVES[self.kind][2]()))
            r, s = decode_dss_signature(der)
            raw = sshwire.mpint(r) + sshwire.mpint(s)
        else:
            raw = self.key.sign(data)
        return sshwire.string(sig_type) + sshwire.string(raw)


# --- SSH user CA ------------------------------------------------------------

class SshCa:
    """The SSH user CA: ssh-keygen signs the certificates."""

    def __init__(self, state_dir, files, key_type="ed25519"):
        self.work_dir = os.path.join(state_dir, "work")
        os.makedirs(self.work_dir, mode=0o700, exist_ok=True)
        self.key_path = os.path.join(state_dir, "ssh_ca")
        self.pub_path = self.key_path + ".pub"
        args = ["ssh-keygen", "-q", "-t", key_type, "-N", "", "-C", "kovra-test-ssh-ca",
                "-f", self.key_path]
        if key_type == "rsa":
            args[4:4] = ["-b", "2048"]
        subprocess.run(args, check=True, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        files.extend([self.key_path, self.pub_path])
        with open(self.pub_path) as f:
            self.public_line = f.read().strip()
        self.serial = 0

    async def issue(self, key_blob, key_id, principals, validity_seconds, backdate_seconds=60):
        """Signs an OpenSSH user certificate for key_blob; yields the cert blob."""
        key_type = sshwire.key_type_of_blob(key_blob)
        if not key_type.isprintable() or " " in key_type or not key_type:
            raise ValueError("invalid public key")
        self.serial += 1
        name = os.path.join(self.work_dir, uuid.uuid4().hex)
        pub = name + ".pub"
        cert = name + "-cert.pub"
        try:
            _write(pub, ("%s %s user-key\n" % (key_type, base64.b64encode(key_blob).decode())).encode())
            proc = await asyncio.create_subprocess_exec(
                "ssh-keygen", "-q", "-s", self.key_path, "-I", key_id,
                "-n", ",".join(principals), "-z", str(self.serial),
                "-V", "-%ds:+%ds" % (backdate_seconds, validity_seconds), pub,
                stdin=asyncio.subprocess.DEVNULL, stdout=asyncio.subprocess.DEVNULL,
                stderr=asyncio.subprocess.PIPE)
            _, err = await proc.communicate()
            if proc.returncode != 0:
                raise ValueError("invalid public key: " + err.decode(errors="replace").strip())
            with open(cert) as f:
                line = f.read().strip()
            return sshwire.b64_raw_decode(line.split()[1].rstrip("=")), line
        finally:
            for p in (pub, cert):
                try:
                    os.unlink(p)
                except FileNotFoundError:
                    pass
