#!/usr/bin/python3
"""A passthrough FUSE file system that takes names equal after Unicode NFC
normalisation as one name, the way macOS's disks compare names.

usage: normalising_fs.py BACKING_FOLDER MOUNT_POINT
       normalising_fs.py --check   (exits 0 when it could run here)

Everything below MOUNT_POINT lives in BACKING_FOLDER. A name is stored as it
was first created (readdir shows that spelling), and any spelling equal to it
after NFC finds it: a lookup in NFD finds the file created in NFC, a create in
NFD opens that same file, a mkdir of it fails with EEXIST. A rename takes the
spelling it was given, replacing an entry of any equal spelling.

It runs as root in the foreground until it is unmounted. Entries that a caller
creates become the caller's (the FUSE request's uid and gid), and the kernel
checks permissions against the stored owners and modes (default_permissions),
so an account reaching it through allow_other meets the rules of a real disk.
The kernel caches neither names nor attributes (timeouts of 0): one file has a
kernel inode per spelling, and a cached size or a cached absence under one
spelling would hide what was just done under another.
"""

import codecs
import errno
import logging
import os
import sys
import threading
import unicodedata

try:
    import fusepy  # Debian's python3-fusepy
except ImportError:  # fusepy installed by pip is named fuse
    import fuse as fusepy

# Linux names are bytes and need not be UTF-8. Names are decoded with
# surrogateescape so that every byte string round-trips unchanged (fusepy
# decodes with the codec named here); bytes that are not UTF-8 stay lone
# surrogates, which normalisation leaves as they are.
CODEC = "utf8_surrogateescape"


def _find_codec(name):
    if name.replace("-", "_") != CODEC:
        return None
    utf8 = codecs.lookup("utf-8")
    return codecs.CodecInfo(
        name=CODEC,
        encode=lambda text, errors="surrogateescape": utf8.encode(
            text, errors),
        decode=lambda data, errors="surrogateescape": utf8.decode(
            data, errors),
    )


codecs.register(_find_codec)


def nfc(name):
    return unicodedata.normalize("NFC", name)


def stat_fields(st):
    return {
        "st_mode": st.st_mode,
        "st_ino": st.st_ino,
        "st_nlink": st.st_nlink,
        "st_uid": st.st_uid,
        "st_gid": st.st_gid,
        "st_rdev": st.st_rdev,
        "st_size": st.st_size,
        "st_blksize": st.st_blksize,
        "st_blocks": st.st_blocks,
        "st_atime": st.st_atime_ns,
        "st_mtime": st.st_mtime_ns,
        "st_ctime": st.st_ctime_ns,
    }


class NormalisingFs(fusepy.Operations):
    # Times cross as integer nanoseconds, not rounded floats.
    use_ns = True

    def __init__(self, root):
        self.root = root
        # Finding a name's stored spelling and acting on it must be one
        # step, or two creates of two spellings could both create.
        self.names = threading.Lock()

    # ----------------------------------------------------------- names

    def stored_name(self, folder, name):
        """The spelling stored in `folder` that equals `name` after NFC, or
        `name` itself when none does."""
        if os.path.lexists(os.path.join(folder, name)):
            return name
        wanted = nfc(name)
        try:
            with os.scandir(folder) as entries:
                for entry in entries:
                    if nfc(entry.name) == wanted:
                        return entry.name
        except (FileNotFoundError, NotADirectoryError):
            pass  # the operation on the path then fails as it should
        return name

    def stored_path(self, path):
        current = self.root
        for name in path.split("/"):
            if name:
                current = os.path.join(current,
                                       self.stored_name(current, name))
        return current

    def stored_parent(self, path):
        """The stored folder of `path` and its last name as given."""
        parent, name = os.path.split(path)
        return self.stored_path(parent), name

    @staticmethod
    def give_to_caller(path):
        uid, gid, _ = fusepy.fuse_get_context()
        os.lchown(path, uid, gid)

    # --------------------------------------------------------- reading

    def getattr(self, path, fi=None):
        if fi is not None:
            return stat_fields(os.fstat(fi.fh))
        with self.names:
            return stat_fields(os.lstat(self.stored_path(path)))

    def readdir(self, path, fi):
        with self.names:
            folder = self.stored_path(path)
        return [".", ".."] + os.listdir(folder)

    def readlink(self, path):
        with self.names:
            return os.readlink(self.stored_path(path))

    def statfs(self, path):
        st = os.statvfs(self.root)
        return {key: getattr(st, key) for key in (
            "f_bsize", "f_frsize", "f_blocks", "f_bfree", "f_bavail",
            "f_files", "f_ffree", "f_favail", "f_flag", "f_namemax")}

    # -------------------------------------------------- files' content

    def open(self, path, fi):
        with self.names:
            # The kernel gives the offset of every write; O_APPEND on the
            # backing file would make pwrite ignore it.
            fi.fh = os.open(self.stored_path(path),
                            fi.flags & ~os.O_APPEND)
        return 0

    def create(self, path, mode, fi):
        with self.names:
            target = self.stored_path(path)
            existed = os.path.lexists(target)
            fd = os.open(target, fi.flags & ~os.O_APPEND, mode)
            if not existed:
                uid, gid, _ = fusepy.fuse_get_context()
                os.fchown(fd, uid, gid)
        fi.fh = fd
        return 0

    def read(self, path, size, offset, fi):
        return os.pread(fi.fh, size, offset)

    def write(self, path, data, offset, fi):
        return os.pwrite(fi.fh, data, offset)

    def truncate(self, path, length, fi=None):
        if fi is not None:
            os.ftruncate(fi.fh, length)
            return 0
        with self.names:
            os.truncate(self.stored_path(path), length)
        return 0

    def flush(self, path, fi):
        return 0

    def fsync(self, path, datasync, fi):
        if datasync:
            os.fdatasync(fi.fh)
        else:
            os.fsync(fi.fh)
        return 0

    def release(self, path, fi):
        os.close(fi.fh)
        return 0

    # ------------------------------------------------ changing names

    def mkdir(self, path, mode):
        with self.names:
            target = self.stored_path(path)
            os.mkdir(target, mode)
            self.give_to_caller(target)
        return 0

    def symlink(self, path, content):
        with self.names:
            target = self.stored_path(path)
            os.symlink(content, target)
            self.give_to_caller(target)
        return 0

    def link(self, path, existing):
        with self.names:
            os.link(self.stored_path(existing), self.stored_path(path))
        return 0

    def unlink(self, path):
        with self.names:
            os.unlink(self.stored_path(path))
        return 0

    def rmdir(self, path):
        with self.names:
            os.rmdir(self.stored_path(path))
        return 0

    def rename(self, old, new):
        with self.names:
            source = self.stored_path(old)
            folder, name = self.stored_parent(new)
            given = os.path.join(folder, name)
            holder = os.path.join(folder, self.stored_name(folder, name))
            if holder == given or holder == source:
                # No other spelling holds the name, or the entry is only
                # being spelt anew.
                os.rename(source, given)
            else:
                # Replaced in one step under the stored spelling, so the name
                # never goes missing, then given the caller's spelling.
                os.rename(source, holder)
                os.rename(holder, given)
        return 0

    # ------------------------------------------------------ attributes

    def chmod(self, path, mode):
        with self.names:
            os.chmod(self.stored_path(path), mode)
        return 0

    def chown(self, path, uid, gid):
        with self.names:
            os.lchown(self.stored_path(path), uid, gid)
        return 0

    def utimens(self, path, times=None):
        with self.names:
            target = self.stored_path(path)
            if times is None:
                os.utime(target, follow_symlinks=False)
            else:
                os.utime(target, ns=times, follow_symlinks=False)
        return 0


def main():
    if sys.argv[1:] == ["--check"]:
        return
    if len(sys.argv) != 3:
        sys.exit("usage: normalising_fs.py BACKING_FOLDER MOUNT_POINT")
    backing, mount_point = sys.argv[1], sys.argv[2]
    logging.basicConfig(level=logging.WARNING, stream=sys.stderr)
    # Modes arrive with the caller's umask already applied.
    os.umask(0)
    # Writes of up to 128 KiB each rather than 4 KiB (big_writes): about
    # seven times the speed on large files.
    fusepy.FUSE(
        NormalisingFs(os.path.realpath(backing)), mount_point,
        raw_fi=True, encoding=CODEC, foreground=True,
        allow_other=True, default_permissions=True, use_ino=True,
        hard_remove=True, big_writes=True,
        attr_timeout=0, entry_timeout=0, negative_timeout=0,
        fsname="respaldo-normalising", subtype="normalising")


if __name__ == "__main__":
    main()
