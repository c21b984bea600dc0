"""Server objects of one session and the client's hold on them.

Every time an object reference goes to the client, the client holds one more
reference to it; every occurrence of the reference in a release list drops
one.  An object nobody holds any more is closed.  Proxies of host objects
(class PROXY_CLASS) are reported back when closed, so the client can drop its
own entry for them.

References are small positive integers: the client reads some of them back as
32-bit values.
"""

import itertools
import threading

PROXY_CLASS = "%Ruv.Uzoror.Object"
GATEWAY_CLASS = "%Ruv.Uzoror.Gateway"

# Classes a client may instantiate with the create-object message.
CREATABLE_CLASSES = frozenset((PROXY_CLASS,))


class ServerObject:
    __slots__ = ("oref", "class_name", "client_refs", "server_refs", "properties")

    def __init__(self, oref, class_name):
        self.oref = oref
        self.class_name = class_name
        self.client_refs = 0
        self.server_refs = 0
        self.properties = {}


class ObjectTable:
    def __init__(self):
        self._lock = threading.Lock()
        self._objects = {}
        self._next = itertools.count(1)
        self.released_total = 0
        self.release_calls = 0
        self.last_release_list = ""

    def create(self, class_name):
        """A new object, already counted as held once by the client."""
        with self._lock:
            oref = next(self._next)
            obj = ServerObject(oref, class_name)
            obj.client_refs = 1
            self._objects[oref] = obj
            return obj

    def get(self, oref):
        with self._lock:
            return self._objects.get(oref)

    def hand_out(self, oref):
        """Count one more client reference (the reference was sent again)."""
        with self._lock:
            obj = self._objects.get(oref)
            if obj is not None:
                obj.client_refs += 1

    def release(self, orefs, text=""):
        """Drop one client reference per occurrence; return closed proxies.

        Unknown references are ignored: the client may release something the
        server closed already, and that is no error.
        """
        closed_proxies = []
        with self._lock:
            self.release_calls += 1
            self.last_release_list = text
            self.released_total += len(orefs)
            for oref in orefs:
                obj = self._objects.get(oref)
                if obj is None:
                    continue
                obj.client_refs -= 1
                if obj.client_refs <= 0 and obj.server_refs <= 0:
                    del self._objects[oref]
                    if obj.class_name == PROXY_CLASS:
                        closed_proxies.append(oref)
        return closed_proxies

    def __len__(self):
        with self._lock:
            return len(self._objects)

    def orefs(self):
        with self._lock:
            return sorted(self._objects)


def parse_release_list(text):
    """",5,9,12" -> [5, 9, 12]; empty fields are skipped.

    Raises ValueError on a field that is not a decimal number.
    """
    out = []
    for field in text.split(","):
        field = field.strip()
        if field:
            if not field.isdigit():
                raise ValueError("not an object reference: %r" % field)
            out.append(int(field))
    return out
