#!/usr/bin/python3
"""An SFTP server on asyncssh (Debian's python3-asyncssh) for the tests: an SSH
implementation other than OpenSSH, with a switch that makes it misbehave.

usage: asyncssh_sftp_server.py --host-key FILE --user NAME --password-file FILE
                               --root FOLDER [--run-as ACCOUNT]
                               [--request-log FILE] [--misbehave WHAT]
       asyncssh_sftp_server.py --check   (exits 0 when it could run here)

It listens on 127.0.0.1 on a port the kernel picks and prints "listening on
PORT" once it accepts connections. One password login is let in: NAME with the
password on the first line of the password file, compared here (the account's
system password plays no part). Clients see FOLDER as "/": every path is taken
below it, as asyncssh's SFTPServer does with its chroot argument.

With --run-as the server drops to that account (uid, gid, its groups) once it
has read the host key and the password and opened the request log, so the
files it makes are the account's and the account's permissions apply.

The request log gets one line per SFTP request, in the words OpenSSH's
sftp-server uses at log level VERBOSE (open "PATH" ..., posix-rename old "A"
new "B"), and after a failed request "sent status REASON", so the tests read it
as they read sftp-server's.

--misbehave:
  stall-login     the password check never ends; meanwhile the server sends an
                  SSH_MSG_IGNORE and an SSH_MSG_DEBUG every second. Its own
                  login timeout is off: only the client can end the wait.
  second-version  the SFTP session opens as usual; the first request after it
                  is answered with a second SSH_FXP_VERSION, and no request is
                  answered after that.

It runs in the foreground until it is killed; it writes what it does to
standard error.
"""

import argparse
import asyncio
import hmac
import os
import pwd
import sys
import warnings

# Debian 12's cryptography warns about ciphers asyncssh merely imports.
warnings.simplefilter('ignore')

import asyncssh  # noqa: E402
import asyncssh.sftp  # noqa: E402
import asyncssh.stream  # noqa: E402
from asyncssh.constants import FXP_VERSION, MSG_IGNORE  # noqa: E402
from asyncssh.packet import String, UInt32  # noqa: E402

SFTP_VERSION = 3


def say(text):
    print(text, file=sys.stderr, flush=True)


class RequestLog:
    """The request log, opened before the server drops to the account."""

    def __init__(self, path):
        self._file = open(path, 'a', buffering=1) if path else None

    def write(self, line):
        if self._file:
            self._file.write(line + '\n')


def quoted(path):
    if isinstance(path, bytes):
        path = path.decode('utf-8', 'backslashreplace')
    return '"' + path + '"'


def logged(operation, describe):
    """Wraps an SFTPServer method: logs the request, and the status text of
    its failure, the way sftp-server does."""

    def wrap(method):
        async def logging_method(self, *args):
            self.request_log.write(operation + ' ' + describe(self, *args))
            try:
                result = method(self, *args)
                if asyncio.iscoroutine(result):
                    result = await result
                return result
            except asyncssh.SFTPError as failure:
                self.request_log.write('sent status ' + failure.reason)
                raise
            except OSError as failure:
                self.request_log.write('sent status ' +
                                       (failure.strerror or str(failure)))
                raise
        return logging_method
    return wrap


def one_path(self, path, *rest):
    return quoted(path)


def two_paths(self, old, new):
    return 'old ' + quoted(old) + ' new ' + quoted(new)


def the_handle(self, file_obj, *rest):
    return quoted(self.open_paths.get(id(file_obj), '?'))


class LoggingSFTPServer(asyncssh.SFTPServer):
    """asyncssh's own SFTP server below a root, logging each request."""

    def __init__(self, chan, root, request_log):
        super().__init__(chan, chroot=root)
        self.request_log = request_log
        self.open_paths = {}

    @logged('open', one_path)
    def open(self, path, pflags, attrs):
        file_obj = super().open(path, pflags, attrs)
        self.open_paths[id(file_obj)] = path
        return file_obj

    @logged('close', the_handle)
    def close(self, file_obj):
        try:
            return super().close(file_obj)
        finally:
            self.open_paths.pop(id(file_obj), None)

    @logged('fsync', the_handle)
    def fsync(self, file_obj):
        return super().fsync(file_obj)

    @logged('fstat', the_handle)
    def fstat(self, file_obj):
        return super().fstat(file_obj)

    @logged('fsetstat', the_handle)
    def fsetstat(self, file_obj, attrs):
        return super().fsetstat(file_obj, attrs)

    @logged('stat', one_path)
    def stat(self, path):
        return super().stat(path)

    @logged('lstat', one_path)
    def lstat(self, path):
        return super().lstat(path)

    @logged('set', one_path)
    def setstat(self, path, attrs):
        return super().setstat(path, attrs)

    @logged('mkdir', one_path)
    def mkdir(self, path, attrs):
        return super().mkdir(path, attrs)

    @logged('rmdir', one_path)
    def rmdir(self, path):
        return super().rmdir(path)

    @logged('remove', one_path)
    def remove(self, path):
        return super().remove(path)

    @logged('rename', two_paths)
    def rename(self, oldpath, newpath):
        return super().rename(oldpath, newpath)

    @logged('posix-rename', two_paths)
    def posix_rename(self, oldpath, newpath):
        return super().posix_rename(oldpath, newpath)

    @logged('realpath', one_path)
    def realpath(self, path):
        return super().realpath(path)


class SecondVersionHandler(asyncssh.sftp.SFTPServerHandler):
    """Answers the first request after the opening with a second
    SSH_FXP_VERSION, and nothing after that."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self._version_repeated = False

    async def _process_packet(self, pkttype, pktid, packet):
        if self._version_repeated:
            return
        self._version_repeated = True
        self.send_packet(FXP_VERSION, None, UInt32(SFTP_VERSION))
        say('sent a second SSH_FXP_VERSION; answering nothing from now on')


def run_second_version_sftp_server(sftp_server, reader, writer, sftp_version):
    # asyncssh starts each SFTP session through this one function of its
    # stream module, whatever server class serves the files; replacing it is
    # the one place the session's packets can be changed without rewriting
    # the session code.
    handler = SecondVersionHandler(sftp_server, reader, writer, sftp_version)
    return handler.run()


class PasswordServer(asyncssh.SSHServer):
    """Lets in one account, with one password, by password only."""

    def __init__(self, user, password, stall_login):
        self._user = user
        self._password = password
        self._stall_login = stall_login
        self._conn = None
        self._chatter = None

    def connection_made(self, conn):
        self._conn = conn

    def connection_lost(self, exc):
        if self._chatter:
            self._chatter.cancel()

    def begin_auth(self, username):
        return True

    def password_auth_supported(self):
        return True

    async def validate_password(self, username, password):
        if self._stall_login:
            say('stalling the password check of ' + username)
            self._chatter = asyncio.ensure_future(self._chatter_forever())
            await asyncio.Event().wait()  # never set: the check never ends
        return (username == self._user and
                hmac.compare_digest(password.encode('utf-8'),
                                    self._password.encode('utf-8')))

    async def _chatter_forever(self):
        # Ends when the connection goes (connection_lost cancels it).
        count = 0
        while True:
            await asyncio.sleep(1)
            count += 1
            self._conn.send_packet(MSG_IGNORE, String(b'respaldo-test'))
            self._conn.send_debug('still checking the password (%d s)' % count)


def drop_to(account):
    entry = pwd.getpwnam(account)
    os.setgroups(os.getgrouplist(entry.pw_name, entry.pw_gid))
    os.setgid(entry.pw_gid)
    os.setuid(entry.pw_uid)
    os.umask(0o022)


async def serve(args):
    host_key = asyncssh.read_private_key(args.host_key)
    with open(args.password_file, encoding='utf-8') as f:
        password = f.readline().rstrip('\n')
    if not password:
        raise SystemExit('the password file holds no password')
    request_log = RequestLog(args.request_log)
    root = os.path.realpath(args.root)
    if args.run_as:
        drop_to(args.run_as)

    stall_login = args.misbehave == 'stall-login'
    if args.misbehave == 'second-version':
        asyncssh.stream.run_sftp_server = run_second_version_sftp_server

    server = await asyncssh.listen(
        '127.0.0.1', 0,
        server_factory=lambda: PasswordServer(args.user, password, stall_login),
        server_host_keys=[host_key],
        sftp_factory=lambda chan: LoggingSFTPServer(chan, root, request_log),
        allow_scp=False,
        # 0 turns asyncssh's own login timeout off.
        login_timeout=0 if stall_login else 60)
    port = server.sockets[0].getsockname()[1]
    print('listening on %d' % port, flush=True)
    await asyncio.Event().wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--check', action='store_true')
    parser.add_argument('--host-key')
    parser.add_argument('--user')
    parser.add_argument('--password-file')
    parser.add_argument('--root')
    parser.add_argument('--run-as')
    parser.add_argument('--request-log')
    parser.add_argument('--misbehave',
                        choices=['none', 'stall-login', 'second-version'],
                        default='none')
    args = parser.parse_args()
    if args.check:
        print('asyncssh ' + asyncssh.__version__)
        return
    for required in ('host_key', 'user', 'password_file', 'root'):
        if getattr(args, required) is None:
            parser.error('--' + required.replace('_', '-') + ' is required')
    asyncio.run(serve(args))


if __name__ == '__main__':
    main()
