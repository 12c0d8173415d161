"""Executable model of the replication design (sync-core.md section 5).

One Dev is one device with one root: its own entries, change log, cursors, pending
content requests, conflict rows, trash records, version records and an on-disk tree
(a dict path -> ('f', content) or ('d', None)).  Content is an opaque token standing
for the BLAKE3 of the bytes.  Section numbers in comments are those of sync-core.md.

Behaviour switches live in Config; the defaults follow the design text, the `fix_*`
switches turn on the rule changes proposed in REPORT.md.
"""
import hashlib
from dataclasses import dataclass, field

RANK = {'create': 2, 'modify': 2, 'move': 2, 'delete': 1, 'resolve': 0}
GUARD_MIN = 10   # F16: the percentage rule of the mass-deletion guard applies from this many file candidates
CONFLICT_FF_REASONS = ('concurrent_update', 'update_delete', 'local_change_before_content')


@dataclass
class Config:
    mass_guard: bool = True            # 3.7 mass-deletion guard with watcher_policies defaults (100 / 20 %)
    repair_deferred: bool = True       # 5.7 origin repair of a folder move runs at the next maintenance pass
    folder_delete_only_sometimes: bool = True  # host may capture only the folder of a deleted tree (5.7)
    # proposed rule changes (REPORT.md)
    fix_case_rename: bool = False      # F1 equal state needs the exact path; case-only renames are applied
    fix_local_before_content: bool = False  # F2 a local change recorded after a request was made is a conflict
    fix_remap_by_item: bool = False    # F3 remap through the folder item's current path, not the newest log row
    fix_import_dir_tombstone: bool = False  # F4 import never turns a tombstoned folder still on disk into a create
    fix_repair_in_capture: bool = False  # F5 descendants rewritten in the same step as the folder move capture
    fix_request_rank: bool = False     # F6 K of a pending request uses the rank of the event that made it
    fix_hello_floor: bool = False      # F7 only a hello above the stored floor resets a cursor
    fix_dirty_collision_move: bool = False  # F8 a collision move of a dirty file records it first
    fix_defer_collision: bool = False  # F9 a collision for an item whose content is not here waits for placement
    fix_merge_events: bool = False     # F10 a folder merge records a move per child and remaps the retired path
    fix_request_target: bool = False   # F11 a request's one path is the local target T (remapped), also used to fetch
    fix_move_revives_children: bool = False  # F12 a folder move applied over a tombstone still carries what lies below its old path
    fix_delete_remaps_children: bool = False  # F13 a folder delete that leaves children below: they follow the remap of 5.7
    fix_head_max: bool = False         # F14 head = greater K of entry and request; a request outranked by a local change is dropped
    fix_move_merge: bool = False       # F15 a folder move retired by a collision at its target merges its children into the kept folder
    fix_child_moves: bool = False      # F18 every device that carries files below a folder move (origin repair, applied
                                       #     move, F12/F13 carry) records a move event per carried file whose content it holds
    fix_child_moves_origin_only: bool = False  # F18a (rejected) the same on the origin of the folder move only
    fix_place_records_move: bool = False  # F19 a request is fetched at its head event's path; a device that places
                                       #     the content at another path (its remap) records that move as its own event
    fix_request_keeps_age: bool = False  # F20 a request replaced by a newer head keeps the first request's age
    fix_outranked_conflict: bool = False  # F21 a request dropped for a local change that outranks it leaves a conflict row
    fix_folder_place_resolve: bool = False  # F22 a folder standing here at another path than its head event's (carried
                                       #     by a parent's move, a merge or a remap) records that place as a rank-0 event
    fix_copy_own_item: bool = False    # F23 a conflict copy whose item another maker's copy already holds here with other
                                       #     content (entry or pending request: edited since) is made as an item of its own
    fix_remap_stops_at_delete: bool = False  # F24 a remap walk does not follow, above a missing folder deleted at
                                       #     that path after any move away from it, moves journaled before that
                                       #     deletion: nothing moved it, what lies below stands there again
    fix_unnamed_folders: bool = False  # F25 at the end of every call, each folder the call made or vacated something in
                                       #     that stands empty and that no live entry names in exactly that spelling is
                                       #     removed, deepest first with the parents it empties
    fix_carry_onto_taken: bool = False  # F26 a carried file whose new name another item holds meets it by the collision
                                       #     rules and its file follows to the name it gets (a file left at its old
                                       #     place, or retired for equal content, leaves no copy under no item's name);
                                       #     a folder joining a folder that stands at its target loses its old name
                                       #     only once nothing is left in it
    fix_copy_over_request: bool = False  # F27 a conflict copy whose item another maker's copy already announced here
                                       #     with the same content (a pending request) is a create based on that
                                       #     request's version; the request is dropped after, not before
    fix_fetch_head_path: bool = False  # F28 a request's second fetch path is its current head event's own path, also
                                       #     when equal state raised the request to a newer event (its origin keeps
                                       #     the content there, not at the older event's path)
    fix_remap_delete_stands: bool = False  # F29 the remap walk's stop at a folder deleted where it stood (F24) counts
                                       #     only a deletion that stands (the folder item's entry here is a
                                       #     tombstone): a deletion outranked by a concurrent move of the folder
                                       #     deleted nothing, and counting it made the walk depend on journal order
    fix_dirty_before_delete_copy: bool = False  # F30 a deletion that meets a file whose copy it must keep (a rival
                                       #     edit) while the file holds an edit nobody recorded records that edit
                                       #     first, then is judged against it, as without the copy
    fix_carry_exact: bool = False      # F31 a carry below a folder takes only what lies below it: paths spelled below that
                                       #     folder itself when a live folder of another spelling holds its key, not
                                       #     an entry still standing at its own path with nothing at the new one, and,
                                       #     for the origin's late repair, not an entry placed at its path after the move
    fix_stale_standing: bool = False   # F32 a collision that would move a standing file whose item waits for other
                                       #     content (pending request) settles that file as placement would: its
                                       #     conflict copy (the request carries the obligation) or version history
    fix_orphan_own_version: bool = False  # F33 a request for a version only this device's lost index made, that no
                                       #     other device holds and that is nowhere here (or lives here as another
                                       #     item), is ended by this device recording the item's deletion
    fix_remap_skips_own_moves: bool = False  # F34 the remap of an event's path never follows a move of that event's
                                       #     own item: the folder that stood at an ancestor of its path was another
    fix_edit_based_on_entry: bool = False  # F35 an edit the library records for the user (import, a dirty file
                                       #     recorded first) while a request with other content waits is based on
                                       #     the entry (and this device's own newest version), not on the request
    fix_twin_spelling: bool = False    # F36 a path below a folder whose key a live folder of another spelling holds is
                                       #     remapped into that live folder (no entry can name the other spelling)
    fix_standing_newer_elsewhere: bool = False  # F37 a file arriving where a file stands whose newer content waits as
                                       #     a request takes its conflict copy name (the library's rule; F32 is the
                                       #     model's alternative)
    fix_orphan_stale_replica: bool = False  # F38 for F33, a replica does not count as holding the content when its
                                       #     device later wrote other content of the item itself
    fix_retired_arrival_leaves_no_file: bool = False  # F39 a file whose move is retired at its target for equal
                                       #     content there leaves no copy at its old name (the library removes it)
    fix_retire_above_arrival: bool = False  # F40 a folder arriving by a move, or a create over this device's tombstone,
                                       #     that a collision retires is retired above the arriving version
    fix_kept_elsewhere_recorded: bool = False  # F41 a file whose move or rename arrives with its content here and is
                                       #     kept at another name than the event's (a collision) records that move
    fix_remap_by_time: bool = False    # F42 the remap walk takes the newest folder move and deletion at a path by the
                                       #     events' creation time (then origin, event id), not by journal order
    fix_move_into_itself: bool = False  # F43 a winning folder move whose target lies inside the folder itself: the later
                                       #     of the two moves that made the cycle stands (the library's rule)
    fix_remap_skips_origin_moves: bool = False  # F51 an arriving event's path is remapped only through folder moves
                                       #     its origin had not made itself before it in its present life (since
                                       #     its newest hello): the origin wrote the path after them
    fix_place_record_literal: bool = False  # F44 a folder's recorded place (resolve) is applied at its own path, not remapped
    fix_revive_carries_tomb: bool = False  # F45 a folder brought back over its tombstone by a move elsewhere takes along
                                       #     what lies below the tombstone's path (the library's rule)
    fix_remap_by_place: bool = False   # F50 in the remap walk a folder move does not count when its item was retired
                                       #     at its old path by a collision here before it arrived, and a deletion counts
                                       #     at the path where its item stood here (its previous row, unless a folder
                                       #     above it moved since), not only at its own
    fix_repair_present_life: bool = False  # F56 the origin's folder-move repair replays only moves of this index's
                                       #     present life (since its newest hello): after a re-join its earlier
                                       #     moves come back from the peers (the library's rule)
    fix_import_adopts: bool = False    # F17 import: an untracked file at a pending request's exact target path is a
                                       #     modify of that item (based on the request), not a new item
    fix_guard_release: bool = False    # F16 guard: percentage only from 10 candidates, files only; children of a folder the
                                       #     user deleted are not candidates; withheld deletes released when the root is resumed


def pk(p):
    return p.lower()


def parent(p):
    return p.rsplit('/', 1)[0] if '/' in p else ''


def name(p):
    return p.rsplit('/', 1)[-1]


def join(a, b):
    return f'{a}/{b}' if a else b


def under(p, d):
    """p strictly below folder d, by path_key."""
    return pk(p).startswith(pk(d) + '/')


def rebase(p, old, new):
    return new + p[len(old):]


def det_uuid(*parts):
    h = hashlib.sha256('\0'.join(str(x) for x in parts).encode()).hexdigest()[:32]
    h = h[:12] + '8' + h[13:]
    return f'{h[:8]}-{h[8:12]}-{h[12:16]}-{h[16:20]}-{h[20:]}'


def library_call(fn):
    """One call of the library's C ABI: the folders it made or vacated are judged when the outermost call ends."""
    def wrapped(self, *args, **kwargs):
        outer = self._calls == 0
        if outer:
            self._call_disk = dict(self.disk)
        self._calls += 1
        try:
            return fn(self, *args, **kwargs)
        finally:
            self._calls -= 1
            if outer:
                self.remove_unnamed_emptied_folders(self._call_disk)
    return wrapped


class ModelError(Exception):
    """A state the C++ would refuse (unique index violated) or a model bug."""


@dataclass
class Entry:
    item: str
    entity: str
    path: str
    version: int
    hash: object
    origin: str
    deleted: bool
    avail: bool = True


@dataclass
class Req:
    id: str
    item: str
    version: int
    path: str
    hash: str
    pref: str
    conflict_id: object
    created: int
    rank: int = 2
    e_version: int = -1      # entry version when the request was made (used by fix F2 only)
    status: str = 'pending'
    fetch: str = None        # F19: the head event's own path, where its holders keep the content


class Dev:
    def __init__(self, world, did):
        self.w = world
        self.id = did
        self.disk = {}
        self.online = True
        self.incarnation = 0
        self._calls = 0
        self.first_import = False  # the first import after the index was lost (checks only)
        self.folders_to_check = set()
        self.reset_db(first=True)

    # ------------------------------------------------------------------ state
    def reset_db(self, first=False):
        self.entries = {}
        self.log = []            # rows: dicts, journal_sequence = index + 1
        self.keys = {}           # (origin, oseq) -> event id
        self.eids = set()
        self.seq = 0
        self.cursors = {}
        self.cursor_reset = {}   # origin -> (time, hello origin sequence)
        self.batch_issued = {}
        self.requests = {}       # item -> Req (the one pending canonical row)
        self.conflicts = []
        self.trash = []
        self.versions = []
        self.replicas = {}       # (item, version, device) -> [hash, status, seen]
        self.dirmove_watermark = 0
        self.pending_ops = []    # host operations not captured yet (modify only)
        self.withheld = 0
        self.unreachable = {}    # (request id, device) -> until clock
        self.offered = {}
        self.resume_requested = False  # F16: the user resumed the root; withheld deletions go out
        self.merged = {}         # F10: folder path retired by a merge -> kept folder path
        self.retired = set()     # F50: (folder item, path) retired here by a collision
        self.kept_out = set()    # F43: folder moves kept out here (a cycle the other move won)

    @property
    def coll(self):
        return self.w.coll

    def now(self):
        return self.w.now()

    def live_at(self, path):
        k = pk(path)
        for e in self.entries.values():
            if not e.deleted and pk(e.path) == k:
                return e
        return None

    def disk_key(self, path):
        k = pk(path)
        for p in self.disk:
            if pk(p) == k:
                return p
        return None

    def is_file_here(self, e):
        """E on disk: an entry with exactly E's name is a regular file (clean or dirty)."""
        return e is not None and not e.deleted and e.entity == 'file' and \
            self.disk.get(e.path, (None,))[0] == 'f'

    def is_clean(self, e):
        return self.is_file_here(e) and self.disk[e.path][1] == e.hash

    def max_journal(self):
        return len(self.log)

    def event_rank(self, item, version, origin):
        for row in reversed(self.log):
            if row['item'] == item and row['version'] == version and row['origin'] == origin:
                return RANK.get(row['kind'], 2)
        return None

    def K_entry(self, e):
        r = self.event_rank(e.item, e.version, e.origin)
        if r is None:
            r = 1 if e.deleted else 2
        return (e.version, r, e.origin)

    def K_req(self, p):
        return (p.version, p.rank if self.w.cfg.fix_request_rank else 2, p.pref)

    # ------------------------------------------------------------------ disk
    def mkdirs(self, folder):
        if not folder:
            return
        parts = folder.split('/')
        for i in range(1, len(parts) + 1):
            p = '/'.join(parts[:i])
            if p not in self.disk:
                k = self.disk_key(p)
                if k is not None and self.disk[k][0] == 'd':
                    # a different-case folder stands there; the exact-case rule forbids using it
                    pass
                self.disk[p] = ('d', None)
            elif self.disk[p][0] != 'd':
                raise ModelError(f'{self.id}: file in the way of folder {p}')

    def disk_move_tree(self, old, new):
        moved = {}
        for p in list(self.disk):
            if p == old or p.startswith(old + '/'):
                moved[rebase(p, old, new)] = self.disk.pop(p)
        self.mkdirs(parent(new))
        self.disk.update(moved)

    def disk_remove_tree(self, root):
        for p in list(self.disk):
            if p == root or p.startswith(root + '/'):
                del self.disk[p]

    # ------------------------------------------------------------------ log
    def append_log(self, ev):
        row = dict(ev)
        row['sources'] = list(ev['sources'])
        self.log.append(row)
        self.keys[(row['origin'], row['oseq'])] = row['eid']
        self.eids.add(row['eid'])
        return row

    def new_event(self, kind, entity, item, base, version, old, path, h):
        self.seq += 1
        ev = dict(eid=self.w.uuid(), origin=self.id, oseq=self.seq, item=item, kind=kind,
                  entity=entity, base=base, version=version, old=old, path=path, hash=h,
                  sources=[self.id], created=self.now())
        self.append_log(ev)
        self.w.note_emit(self, ev)
        return ev

    def add_conflict(self, item, lv, rv, reid, reason, **kw):
        for c in self.conflicts:
            if c['remote_event_id'] == reid:
                return c
        c = dict(id=self.w.uuid(), item=item, local_version=lv, remote_version=rv,
                 remote_event_id=reid, reason=reason, status=kw.pop('status', 'resolved'),
                 copy_status=kw.pop('copy_status', 'not_required'), **kw)
        self.conflicts.append(c)
        return c

    # ------------------------------------------------------------------ host capture (as the host records it)
    @library_call
    def capture(self, kind, entity, path, old=None, source='user', item_hint=None):
        key = old if kind == 'move' and old else path
        ex = self.live_at(key)
        if kind == 'move' and not old:
            ex = None
        if kind == 'delete' and ex is None:
            return None
        item = ex.item if ex else self.w.uuid()
        base = ex.version if ex else 0
        if entity == 'file' and kind in ('modify', 'delete') and ex is not None and ex.hash:
            self.versions.append((ex.item, ex.version, ex.path, ex.hash))
        version = base + 1
        if entity == 'file' and kind != 'delete':
            f = self.disk.get(path)
            h = f[1] if f and f[0] == 'f' else None
        else:
            h = ex.hash if ex else None
        if kind == 'modify' and h == (ex.hash if ex else None):
            return None  # deduplicated
        if kind == 'delete':
            self.trash.append(dict(item=item, version=version, entity=ex.entity, path=ex.path,
                                   hash=ex.hash, by=self.id, source=source, status='active'))
        self._upsert(item, entity, path, version, h, self.id, kind == 'delete')
        ev = self.new_event(kind, entity, item, base, version, old, path, h)
        if entity == 'file' and kind != 'delete':
            self.replicas[(item, version, self.id)] = [h, 'available', self.now()]
        return ev

    def _upsert(self, item, entity, path, version, h, origin, deleted):
        e = self.entries.get(item)
        if not deleted:
            other = self.live_at(path)
            if other is not None and other.item != item:
                raise ModelError(f'{self.id}: idx_sync_entries_live_path violated at {path} '
                                 f'({other.item[:8]} vs {item[:8]})')
        if e is None:
            e = Entry(item, entity, path, version, h, origin, deleted, not deleted)
            self.entries[item] = e
        else:
            e.entity, e.path, e.version, e.hash, e.origin, e.deleted = entity, path, version, h, origin, deleted
            e.avail = not deleted
        return e

    # ------------------------------------------------------------------ emit_local_change (3.6)
    def emit(self, kind, entity, path, item, old=None, h=None, trash=True, source='sync'):
        """The library records a change on the user's behalf.  base = the item's head version
        (entry or pending request), else 0 (choice, see REPORT.md A5)."""
        E = self.entries.get(item)
        P = self.requests.get(item)
        base = max(E.version if E else 0, P.version if P else 0)
        if self.w.cfg.fix_edit_based_on_entry and kind == 'modify' and P is not None and P.hash != h \
                and E is not None:
            # F35: the user's edit descends from the file here, not from the waiting content, which this
            # device never held: based on the request's version, the request's holder would take the edit as a
            # fast-forward and send its own newer content to version history unseen.  Based on the entry (as
            # the host's capture bases it), the two meet as concurrent changes and the loser is copied.
            own = max([r['version'] for r in self.log if r['item'] == item and r['origin'] == self.id] or [0])
            base = max(E.version, own)
            self.w.stat('edit_based_on_entry')
        version = base + 1
        if kind == 'modify' and E is not None and E.hash and E.hash != h:
            self.w.superseded(E.hash)  # a user edit over E recorded on the user's behalf
        if E is not None and not E.deleted and E.entity == 'file' and kind in ('modify', 'delete') and E.hash:
            self.versions.append((E.item, E.version, E.path, E.hash))
        if kind == 'delete':
            if E is not None and not E.deleted and trash:
                self.trash.append(dict(item=item, version=version, entity=E.entity, path=E.path,
                                       hash=E.hash, by=self.id, source=source, status='active'))
            h = E.hash if E else (P.hash if P else None)
            self._upsert(item, entity, E.path if E else path, version, h, self.id, True)
            if E is not None and E.entity == 'file':
                for k, v in self.replicas.items():
                    if k[0] == item and k[2] == self.id:
                        v[1] = 'not_stored'
        else:
            self._upsert(item, entity, path, version, h, self.id, False)
            if entity == 'file':
                self.replicas[(item, version, self.id)] = [h, 'available', self.now()]
        return self.new_event(kind, entity, item, base, version, old, path, h)

    # ------------------------------------------------------------------ folder remapping (5.7)
    def folder_live(self, path):
        e = self.live_at(path)
        if self.w.cfg.fix_case_rename and e is not None and e.path != path:
            return False  # F1: exact spelling
        return e is not None and e.entity == 'directory'

    def _below_twin_spelling(self, path, par):
        """F36: a live folder holds this key in another spelling: no entry can ever name the spelling of the
        path (one live item per key), so what belongs below it goes into the live folder. None when no
        ancestor up to the nearest live folder has such a twin."""
        anc = par
        while anc:
            if self.folder_live(anc):
                return None
            o = self.live_at(anc)
            if o is not None and o.entity == 'directory' and o.path != anc:
                self.w.stat('remap_twin_spelling')
                return o.path + path[len(anc):]
            anc = parent(anc)
        return None

    def remap(self, path, item=None, known=None):
        if self.w.cfg.fix_remap_by_item:
            return self._remap_by_item(path)
        if not self.w.cfg.fix_remap_skips_own_moves:
            item = None
        life = None
        if known is not None and self.w.cfg.fix_remap_skips_origin_moves:
            # F51: only moves of the origin's present life (since its newest hello before the event); a
            # device that lost its database no longer knows the moves of its earlier life
            hellos = [r['oseq'] for r in self.log if r['kind'] == 'hello' and r['origin'] == known[0]
                      and r['oseq'] <= known[1]]
            life = max(hellos) if hellos else known[1]
        for _ in range(8):
            par = parent(path)
            if self.w.cfg.fix_twin_spelling and par and not self.folder_live(par):
                rebased = self._below_twin_spelling(path, par)
                if rebased is not None:
                    path = rebased
                    continue
            if not par or self.folder_live(par) or self.disk.get(par, (None,))[0] == 'd':
                return path
            if self.w.cfg.fix_merge_events:
                anc = par
                while anc and anc not in self.merged:
                    anc = parent(anc)
                if anc:
                    path = self.merged[anc] + path[len(anc):]
                    continue
            anc = par
            hit = None
            floor = -1  # F24: the newest deletion of a folder on the way up that no move from there followed
            by_time = self.w.cfg.fix_remap_by_time
            # F42: "newest" by the events' own creation time (then origin, event id), the same on every
            # device, instead of by this device's journal order
            order = (lambda idx: (self.log[idx]['created'], self.log[idx]['origin'], self.log[idx]['eid'])) \
                if by_time else (lambda idx: idx)
            none = (-1,) if by_time else -1
            if by_time:
                floor = none
            while anc:
                moved_at, deleted_at = none, none
                for idx in range(len(self.log) - 1, -1, -1):
                    row = self.log[idx]
                    if row['kind'] == 'move' and row['entity'] == 'directory' and row['old'] \
                            and (row['old'] == anc if self.w.cfg.fix_case_rename else pk(row['old']) == pk(anc)):
                        if row['item'] == item:
                            continue  # F34: a folder never lies below its own former place
                        if life is not None and row['origin'] == known[0] and life <= row['oseq'] < known[1]:
                            continue  # F51: the event's origin made this move before it: already in the path
                        if row['eid'] in self.kept_out:
                            continue  # F43: a move kept out here moved nothing
                        if self.w.cfg.fix_remap_by_place:
                            prev = self._previous_row(idx)
                            if prev is not None and prev['kind'] == 'delete' and (row['item'], anc) in self.retired:
                                continue  # F50: retired here by a collision first, its children joined the kept folder
                        if order(idx) > moved_at:
                            hit, moved_at = row, order(idx)
                        if not by_time:
                            break
                if self.w.cfg.fix_remap_stops_at_delete:
                    for idx in range(len(self.log) - 1, -1, -1):
                        row = self.log[idx]
                        if row['kind'] == 'delete' and row['entity'] == 'directory' and (row['path'] == anc or (
                                self.w.cfg.fix_remap_by_place and self._stood_at(idx, anc))):
                            if self.w.cfg.fix_remap_delete_stands:
                                de = self.entries.get(row['item'])
                                if de is not None and not de.deleted:
                                    continue  # F29: a deletion outranked by the folder's own move moved nothing
                            deleted_at = max(deleted_at, order(idx))
                            if not by_time:
                                break
                    if deleted_at > moved_at:
                        floor = max(floor, deleted_at)  # deleted there, not moved: moves before it are in the path
                    if hit is not None and moved_at <= floor:
                        hit = None
                if hit:
                    break
                anc = parent(anc)
            if not hit:
                return path
            path = rebase(path, anc, hit['path'])
        return path

    def _previous_row(self, idx):
        """The row of the same item journaled here just before row idx (where the item stood here then)."""
        item = self.log[idx]['item']
        for j in range(idx - 1, -1, -1):
            if self.log[j]['item'] == item:
                return self.log[j]
        return None

    def _stood_at(self, idx, path):
        """F50: the item of row idx stood at path here just before that row (a deletion names its origin's path):
        its previous row put it there and no folder above that place moved between the two rows (a parent's
        move carries the folder along without a row of its own)."""
        item = self.log[idx]['item']
        for j in range(idx - 1, -1, -1):
            prev = self.log[j]
            if prev['item'] != item:
                continue
            if prev['kind'] == 'delete' or prev['path'] != path:
                return False
            return not any(row['kind'] in ('move', 'resolve') and row['entity'] == 'directory' and row['old']
                           and path.startswith(row['old'] + '/') for row in self.log[j + 1:idx])
        return False

    def remap_folder(self, folder):
        """Where the remap of 5.7 sends a folder that is no longer live here (disk ignored for it)."""
        for row in reversed(self.log):
            if row['kind'] == 'move' and row['entity'] == 'directory' and row['old'] == folder:
                dst = row['path']
                e = self.entries.get(row['item'])
                if e is not None and not e.deleted:
                    dst = e.path
                return self.remap(dst + '/_')[:-2] if '/' in (dst + '/_') else dst
        return folder

    def _remap_by_item(self, path):
        """F3: the folder item that stood at the missing ancestor, at its current head path."""
        for _ in range(8):
            par = parent(path)
            if self.w.cfg.fix_twin_spelling and par and not self.folder_live(par):
                rebased = self._below_twin_spelling(path, par)
                if rebased is not None:
                    path = rebased
                    continue
            if not par or self.folder_live(par) or self.disk.get(par, (None,))[0] == 'd':
                return path
            if self.w.cfg.fix_merge_events:
                anc = par
                while anc and anc not in self.merged:
                    anc = parent(anc)
                if anc:
                    path = self.merged[anc] + path[len(anc):]
                    continue
            anc = par
            hit = None
            while anc and hit is None:
                for row in reversed(self.log):
                    if row['entity'] == 'directory' and (pk(row['path']) == pk(anc) or
                                                         (row['old'] and pk(row['old']) == pk(anc))):
                        e = self.entries.get(row['item'])
                        if e is not None and not e.deleted and pk(e.path) != pk(anc):
                            hit = e
                        break
                if hit is None:
                    anc = parent(anc)
            if hit is None:
                return path
            path = rebase(path, anc, hit.path)
        return path

    # ------------------------------------------------------------------ maintenance (3.7)
    def maintenance(self):
        if self.w.cfg.fix_head_max:
            for item in list(self.requests):
                self.drop_outranked_request(item)
        self.repair_folder_moves()
        self.import_pass()
        self.remove_empty_tombstoned_folders()
        self.record_folder_places()

    def record_folder_places(self):
        """F22: a folder carried here by path (a parent's move, a merge, a remap of its own event) stands at
        another path than its head event says.  Its place is recorded as a "resolve" of the folder, rank 0: a
        real concurrent move of the folder at the same version outranks it, and two devices' records of one
        carry meet by K, so every device ends with the folder at one place."""
        if not self.w.cfg.fix_folder_place_resolve:
            return
        for e in sorted(list(self.entries.values()), key=lambda x: x.path.count('/')):
            if e.deleted or e.entity != 'directory':
                continue
            row = self.head_row(e.item, e.version, e.origin)
            if row is None or row['kind'] == 'delete' or row['path'] == e.path:
                continue
            if row['kind'] == 'resolve' and any(r['item'] == e.item and r['kind'] == 'resolve' and
                                                r['origin'] == self.id for r in self.log):
                # a recorded place that this device's remap puts elsewhere is recorded once by each device:
                # two devices whose remaps disagree would otherwise answer each other's records without end
                # (a folder carried by a parent's move after that is recorded by the carry)
                continue
            if under(e.path, row['path']):
                # carried below its own head place: two concurrent moves put each folder into the other;
                # recording it would carry the pair one level deeper on every exchange
                continue
            if self.live_at(e.path) is not e:
                continue
            self.w.stat('folder_place_resolve')
            self.emit('resolve', 'directory', e.path, e.item, old=row['path'])

    def record_carried_folders(self, moved):
        """F22: folders a parent's move just carried record their place, even when their head is a record."""
        for e in sorted(moved, key=lambda x: x.path.count('/')):
            if e.deleted or e.entity != 'directory' or self.live_at(e.path) is not e:
                continue
            row = self.head_row(e.item, e.version, e.origin)
            if row is None or row['path'] == e.path or under(e.path, row['path']):
                continue
            self.w.stat('folder_carry_resolve')
            self.emit('resolve', 'directory', e.path, e.item, old=row['path'])

    def head_row(self, item, version, origin):
        for row in reversed(self.log):
            if row['item'] == item and row['version'] == version and row['origin'] == origin:
                return row
        return None

    @library_call
    def repair_folder_moves(self):
        while self.dirmove_watermark < len(self.log):
            row = self.log[self.dirmove_watermark]
            self.dirmove_watermark += 1
            if row['origin'] == self.id and row['kind'] == 'move' and row['entity'] == 'directory' \
                    and row['old']:
                if self.w.cfg.fix_repair_present_life:
                    # F56: a move of an earlier life of this index came back from a peer; this disk never
                    # made it in this life
                    hellos = [r['oseq'] for r in self.log if r['kind'] == 'hello' and r['origin'] == self.id]
                    if hellos and row['oseq'] < max(hellos):
                        self.w.stat('repair_earlier_life_skipped')
                        continue
                self.rewrite_below(row['old'], row['path'], exclude=row['item'], origin_repair=True,
                                   window=(self.dirmove_watermark, len(self.log)))

    def rewrite_below(self, old, new, exclude=None, origin_repair=False, window=None):
        """Rewrite every entry, tombstone and pending request below `old` to lie below `new`."""
        moved = []
        before = {}
        lies_below = lambda p: under(p, old)
        staying = []
        if self.w.cfg.fix_carry_exact:
            # F31: a live folder spelled otherwise at the old key is another folder on this disk: only what
            # is spelled below `old` itself is carried
            namesake = self.live_at(old)
            if namesake is not None and namesake.entity == 'directory' and namesake.path != old \
                    and namesake.item != exclude:
                lies_below = lambda p: p.startswith(old + '/')
        for e in list(self.entries.values()):
            if e.item != exclude and lies_below(e.path):
                if self.w.cfg.fix_carry_exact:
                    # still standing at its own spelling while nothing stands at the new place: it lies in
                    # another folder of the same key; placed at its path after the move (the repair runs
                    # late): the move is already behind it
                    target = rebase(e.path, old, new) if e.path.startswith(old + '/') else new + e.path[len(old):]
                    apart = not e.deleted and (e.entity == 'directory' or e.avail) and e.path in self.disk \
                        and target not in self.disk
                    placed = window is not None and any(
                        r['item'] == e.item and r['path'] == e.path for r in self.log[window[0]:window[1]])
                    if apart or placed:
                        self.w.stat('carry_stays')
                        staying.append(e.path)
                        continue
                before[e.item] = e.path
                e.path = rebase(e.path, old, new) if e.path.startswith(old + '/') else new + e.path[len(old):]
                moved.append(e)
        stays = lambda p: any(p == s or p.startswith(s + '/') for s in staying)
        for p in self.requests.values():
            if lies_below(p.path) and not stays(p.path):
                p.path = new + p.path[len(old):]
        # unique live path check, collisions resolved by 5.6
        for e in moved:
            if e.deleted:
                continue
            for o in list(self.entries.values()):
                if o is not e and not o.deleted and not e.deleted and pk(o.path) == pk(e.path):
                    self.w.stat('repair_collision')
                    self.collide_live(e, o)
            if self.w.cfg.fix_carry_onto_taken and e.entity == 'file':
                self.follow_left_behind(e, before[e.item])
        cfg = self.w.cfg
        if cfg.fix_folder_place_resolve:
            self.record_carried_folders([e for e in moved if before[e.item] != e.path])
        if cfg.fix_child_moves or (origin_repair and cfg.fix_child_moves_origin_only):
            self.record_child_moves([e for e in moved if before[e.item] != e.path], before, new)

    def follow_left_behind(self, e, src):
        """F26: a carried file whose new name was taken stayed on disk at its old place while its row was
        carried and settled by the collision rules: its file follows to the name it got, or, retired for equal
        content, goes (the kept item holds that content); a file under no item's name would stay on one disk."""
        if src == e.path or self.disk.get(src) != ('f', e.hash):
            return
        o = self.live_at(src)
        if o is not None and o.item != e.item:
            return
        if e.deleted:
            del self.disk[src]
            self.w.stat('carry_leftover_removed')
            return
        if self.disk_key(e.path) is not None:
            return
        self.mkdirs(parent(e.path))
        self.disk[e.path] = self.disk.pop(src)
        self.w.stat('carry_onto_taken')

    def record_child_moves(self, moved, before, new):
        """F18: each carried file held here gets its own move event (old path -> new path), so its path is set
        by its own K like any file move.  Folders below are not recorded: tried, their recorded moves were
        repaired and carried again and, with concurrent folder moves, nested a folder into itself without end."""
        for e in sorted(moved, key=lambda x: x.path.count('/')):
            if e.deleted or e.entity != 'file' or not under(e.path, new):
                continue
            if self.live_at(e.path) is not e:
                continue
            if e.item in self.requests:
                continue  # head not held here: only a holder records a move (5.6); the request's path followed
            self.w.stat('child_move')
            self.emit('move', e.entity, e.path, e.item, old=before[e.item], h=e.hash)

    def import_pass(self):
        if self.pending_ops:
            return
        if self.w.cfg.fix_import_adopts and getattr(self, 'awaiting_replay', False):
            return
        self.w._in_import = True
        try:
            self._import_pass()
        finally:
            self.w._in_import = False

    def _import_pass(self):
        cfg = self.w.cfg
        # files and folders on disk
        for p in sorted(self.disk, key=lambda x: (x.count('/'), x)):
            kind, h = self.disk[p]
            e = self.live_at(p)
            if kind == 'd':
                if e is None:
                    if cfg.fix_import_dir_tombstone and any(
                            t.deleted and t.entity == 'directory' and pk(t.path) == pk(p)
                            for t in self.entries.values()):
                        continue
                    self.w.stat('import_dir_create')
                    self.emit('create', 'directory', p, self.w.uuid())
                continue
            if e is None:
                # a pending request targeting this path with this hash is completed locally
                done = False
                for r in list(self.requests.values()):
                    if pk(self.remap(r.path)) == pk(p) and r.hash == h:
                        self._complete_locally(r, p)
                        done = True
                        break
                if not done and cfg.fix_import_adopts:
                    for r in list(self.requests.values()):
                        if r.path == p and (E0 := self.entries.get(r.item)) is not None and E0.deleted is False:
                            continue
                        if r.path == p:
                            self.w.stat('import_adopts_request')
                            self.emit('modify', 'file', p, r.item, h=h)
                            self.requests.pop(r.item, None)
                            done = True
                            break
                if not done:
                    self.w.stat('import_file_create')
                    self.emit('create', 'file', p, self.w.uuid(), h=h)
            elif e.entity == 'file' and e.hash != h and e.path == p:
                r = self.requests.get(e.item)
                if r is not None and r.hash == h:
                    self._complete_locally(r, p)
                else:
                    self.w.stat('import_modify')
                    self.emit('modify', 'file', p, e.item, h=h)
        # deletion candidates
        cands = [e for e in self.entries.values() if not e.deleted and e.path not in self.disk]
        if not cands:
            self.withheld = 0
            self.resume_requested = False
            return
        live_files = sum(1 for e in self.entries.values() if not e.deleted and e.entity == 'file')
        if cfg.fix_guard_release:
            # children of a folder whose deletion this device recorded: the user deleted them with it
            gone = [t.path for t in self.entries.values() if t.deleted and t.entity == 'directory'
                    and t.origin == self.id and self.disk.get(t.path, (None,))[0] != 'd']
            direct = [e for e in cands if any(under(e.path, g) for g in gone)]
            guarded = [e for e in cands if e not in direct]
            n = sum(1 for e in guarded if e.entity == 'file')
            trip = n >= 100 or (n >= GUARD_MIN and live_files and n * 100 >= 20 * live_files)
            if cfg.mass_guard and trip and not self.resume_requested:
                self.withheld = len(guarded)
                self.w.stat('withheld_deletes')
                cands = direct
            else:
                if self.resume_requested and trip:
                    self.w.stat('withheld_released')
                self.withheld = 0
                self.resume_requested = False
        elif cfg.mass_guard and (len(cands) >= 100 or
                                 (live_files and len(cands) * 100 >= 20 * live_files)):
            self.withheld = len(cands)
            self.w.stat('withheld_deletes')
            return
        else:
            self.withheld = 0
        for e in sorted(cands, key=lambda x: -x.path.count('/')):
            if not e.deleted:
                self.w.stat('import_delete')
                self.emit('delete', e.entity, e.path, e.item, source='reconcile')

    def _complete_locally(self, r, p):
        E = self.entries.get(r.item)
        self._upsert(r.item, 'file', p, r.version, r.hash, r.pref, False)
        self.replicas[(r.item, r.version, self.id)] = [r.hash, 'available', self.now()]
        self._add_self_source(r.item, r.version, r.pref)
        del self.requests[r.item]
        if self.w.cfg.fix_place_records_move and r.fetch is not None and p != r.fetch:
            self.w.stat('place_move')
            self.emit('move', 'file', p, r.item, old=r.fetch, h=r.hash)

    def remove_unnamed_emptied_folders(self, before):
        """F25: a folder the library made (to place a file, to apply a move) or emptied (a child moved out, a
        folder retired or merged) that stands empty and is named by no live entry of exactly its spelling is
        nobody's folder: the other letter case of a live folder after folders met, a retired or merged
        folder's spelling, a folder made for a file that moved on.  Left alone it stands on one disk only.
        A folder still holding something is looked at again after later calls."""
        if not self.w.cfg.fix_unnamed_folders:
            return
        todo = set(self.folders_to_check)
        todo |= {p for p, v in self.disk.items() if v[0] == 'd' and p not in before}
        todo |= {parent(p) for p in before if p not in self.disk}
        todo.discard('')
        self.folders_to_check = set()
        while todo:
            folder = max(todo, key=lambda x: (x.count('/'), x))
            todo.discard(folder)
            if self.disk.get(folder, (None,))[0] != 'd':
                continue
            e = self.live_at(folder)
            if e is not None and e.path == folder and not e.deleted:
                continue
            if any(p.startswith(folder + '/') for p in self.disk):
                self.folders_to_check.add(folder)
                continue
            if any(op[1] == folder or under(op[1], folder) for op in self.pending_ops):
                self.folders_to_check.add(folder)
                continue
            del self.disk[folder]
            self.w.stat('unnamed_folder_removed')
            if parent(folder):
                todo.add(parent(folder))

    def remove_empty_tombstoned_folders(self):
        for e in list(self.entries.values()):
            if e.deleted and e.entity == 'directory' and self.disk.get(e.path, (None,))[0] == 'd':
                if not any(p.startswith(e.path + '/') for p in self.disk) and self.live_at(e.path) is None:
                    del self.disk[e.path]

    # ------------------------------------------------------------------ createSyncBatch (5.2)
    @library_call
    def create_batch(self, peer, max_changes=256):
        self.maintenance()
        c = self.cursors.get(peer, 0)
        floor = self.cursor_reset.get(peer, (0, 0))[1]
        taken, last = [], c
        for j in range(c, min(len(self.log), c + 4096)):
            row = self.log[j]
            last = j + 1
            if row['origin'] == peer and not row['oseq'] < floor:
                continue
            taken.append(dict(row))
            if len(taken) >= min(max_changes, 256):
                break
        if not taken:
            self.cursors[peer] = last
            return None
        self.batch_issued[peer] = self.now()
        return dict(collectionId=self.coll, fromDeviceId=self.id, throughSequence=last,
                    changes=taken, issued=self.batch_issued[peer], last_of_log=last >= len(self.log))

    @library_call
    def acknowledge(self, peer, through, issued):
        reset = self.cursor_reset.get(peer)
        if reset is not None and reset[0] > issued:
            return
        if through <= self.max_journal():
            self.cursors[peer] = max(self.cursors.get(peer, 0), through)

    # ------------------------------------------------------------------ applySyncBatch (5.3, 5.4)
    @library_call
    def apply_batch(self, sender, batch):
        self.maintenance()
        if batch['collectionId'] != self.coll or batch['fromDeviceId'] != sender:
            raise ModelError('batch refused')
        res = dict(applied=0, duplicates=0, conflicts=0)
        for R in batch['changes']:
            out = self.apply_event(sender, R)
            res[out] = res.get(out, 0) + 1
        if getattr(self, 'awaiting_replay', False) and batch.get('last_of_log'):
            self.awaiting_replay = False
            self.maintenance()
        self.record_folder_places()
        return res

    def apply_event(self, S, R):
        key = (R['origin'], R['oseq'])
        if key in self.keys:
            if self.keys[key] == R['eid']:
                return 'duplicates'
            self.add_conflict(R['item'], 0, R['version'], R['eid'], 'origin_sequence_reused', status='unresolved')
            self.w.stat('origin_sequence_reused')
            return 'conflicts'
        if R['eid'] in self.eids:
            return 'duplicates'
        if R['kind'] == 'hello':
            self.append_log(R)
            if self.w.cfg.fix_hello_floor:
                old = self.cursor_reset.get(R['origin'])
                if old is not None and old[1] >= R['oseq']:
                    return 'applied'
            self.cursors[R['origin']] = 0
            self.cursor_reset[R['origin']] = (self.now(), R['oseq'])
            return 'applied'
        if R['kind'] not in RANK or R['version'] != R['base'] + 1:
            self.append_log(R)
            self.add_conflict(R['item'], 0, R['version'], R['eid'], 'rejected_invalid', status='unresolved')
            return 'conflicts'
        row = self.append_log(R)
        if R['entity'] == 'file' and R['kind'] != 'delete':
            t = self.now()
            for dv in set(R['sources']) | {R['origin']}:
                self.replicas[(R['item'], R['version'], dv)] = [R['hash'], 'available', t]
            self.replicas.setdefault((R['item'], R['version'], S), [R['hash'], 'candidate', t])
        self.classify(S, R)
        return 'applied'

    def drop_outranked_request(self, item):
        """F14: a local change recorded since the request was made can outrank it."""
        P = self.requests.get(item)
        E = self.entries.get(item)
        if P is not None and E is not None and self.K_entry(E) > self.K_req(P):
            del self.requests[item]
            self.w.stat('request_outranked')
            if self.w.cfg.fix_outranked_conflict:
                # F21: the versions met here; an event later based on either is not a fast-forward
                self.add_conflict(item, E.version, P.version, 'local:' + self.w.uuid(),
                                  'local_change_before_content', resolution='local_wins',
                                  copy_status='remote' if E.hash != P.hash else 'not_required')
            return True
        return False

    def head(self, item):
        if self.w.cfg.fix_head_max:
            self.drop_outranked_request(item)
        P = self.requests.get(item)
        E = self.entries.get(item)
        if P is not None:
            return P, self.K_req(P), P.version, P.pref
        if E is not None:
            return E, self.K_entry(E), E.version, E.origin
        return None, None, None, None

    def is_ff(self, R, Hver, Horigin, item):
        if R['base'] != Hver:
            return False
        if R['origin'] == Horigin:
            return True
        return not any(c['item'] == item and c['reason'] in CONFLICT_FF_REASONS and
                       (c['local_version'] == Hver or c['remote_version'] == Hver)
                       for c in self.conflicts)

    def classify(self, S, R):
        item = R['item']
        E = self.entries.get(item)
        P = self.requests.get(item)
        H, KH, Hver, Horig = self.head(item)
        if self.w.cfg.fix_place_record_literal and R['kind'] == 'resolve' and R['entity'] == 'directory':
            T = R['path']  # F44: a recorded place names where the folder stands, on a device that saw its moves
        else:
            T = self.remap(R['path'], R['item'], (R['origin'], R['oseq']))
        KR = (R['version'], RANK[R['kind']], R['origin'])
        R_del = R['kind'] == 'delete'
        if H is None:
            self.w.stat('apply_new')
            if R_del:
                self._upsert(item, R['entity'], T, R['version'], R['hash'], R['origin'], True)
            elif R['entity'] == 'directory':
                self.folder_create(item, T, R)
            else:
                if self.w.cfg.fix_defer_collision:
                    self.new_request(item, R, T, None, E)
                    return
                T2 = self.collide_incoming(item, 'file', T, R['hash'], R['version'], R['origin'], R)
                if T2 is not None:
                    self.new_request(item, R, T2, None, E)
            return
        # equal state
        if H is P:
            H_live, H_entity, H_path, H_hash = True, 'file', P.path, P.hash
        else:
            H_live, H_entity, H_path, H_hash = not E.deleted, E.entity, E.path, E.hash
        same_path = (H_path == T) if self.w.cfg.fix_case_rename else (pk(H_path) == pk(T))
        equal = (R_del and not H_live) or (
            not R_del and H_live and H_entity == R['entity'] and same_path and
            (R['entity'] != 'file' or H_hash == R['hash']))
        if equal:
            self.w.stat('apply_equal')
            if KR > KH:
                if H is P:
                    P.version, P.pref, P.rank = R['version'], R['origin'], RANK[R['kind']]
                    if self.w.cfg.fix_fetch_head_path:
                        P.fetch = R['path']  # F28: the second fetch path is the head event's own path
                else:
                    E.version, E.origin = R['version'], R['origin']
                    if self.w.cfg.fix_case_rename and not R_del and E.path != T:
                        self.rename_item(E, T)
            return
        ff = self.is_ff(R, Hver, Horig, item)
        if ff:
            self.w.stat('apply_ff')
            self.supersede(S, R, T, concurrent=False)
            return
        reason = 'update_delete' if (R_del or not H_live) else 'concurrent_update'
        self.w.stat('apply_concurrent')
        if KR > KH:
            c = self.add_conflict(item, Hver, R['version'], R['eid'], reason, resolution='remote_wins',
                                  local_content_hash=H_hash, remote_content_hash=R['hash'])
            self.supersede(S, R, T, concurrent=True, conflict=c)
        else:
            differs = (not R_del) and R['entity'] == 'file' and R['hash'] != H_hash
            self.add_conflict(item, Hver, R['version'], R['eid'], reason,
                              resolution='edit_wins_over_delete' if R_del else 'local_wins',
                              copy_status='remote' if differs else 'not_required')

    def supersede(self, S, R, T, concurrent, conflict=None):
        item = R['item']
        E = self.entries.get(item)
        P = self.requests.get(item)
        H = P if P is not None else E
        R_del = R['kind'] == 'delete'
        # 5.4 step 7: copy obligation
        obligation = False
        if E is not None and self.is_file_here(E) and E.hash != R['hash']:
            if H is E and concurrent:
                obligation = True
            elif H is P and P.conflict_id is not None and not self.is_ff(R, E.version, E.origin, item):
                obligation = True
        if R_del:
            if R['entity'] == 'directory':
                self.folder_delete(E, R, T)
                return
            if E is not None and self.is_file_here(E):
                if self.w.cfg.fix_dirty_before_delete_copy and obligation and not self.is_clean(E):
                    # F30: the copy would carry an edit nobody recorded, announced with the entry's old hash;
                    # the edit is recorded first and the deletion judged against it
                    self.emit('modify', 'file', E.path, item, h=self.disk[E.path][1])
                    self.pending_ops = [op for op in self.pending_ops if pk(op[1]) != pk(E.path)]
                    self.w.stat('dirty_before_delete_copy')
                    self.classify(S, R)
                    return
                if obligation:
                    c = conflict or self._conflict_by_id(P.conflict_id if P else None)
                    self.make_copy_from_disk(E, c, E.version, E.origin)
                elif self.is_clean(E):
                    self.trash.append(dict(item=item, version=R['version'], entity='file', path=E.path,
                                           hash=E.hash, by=R['origin'], source='sync', status='active'))
                    del self.disk[E.path]
                else:
                    # dirty: record it first, then classify R again against it
                    self.emit('modify', 'file', E.path, item, h=self.disk[E.path][1])
                    self.w.stat('dirty_before_delete')
                    self.classify(S, R)
                    return
            path = E.path if E is not None else T
            self._upsert(item, R['entity'], path, R['version'], R['hash'], R['origin'], True)
            for k, v in self.replicas.items():
                if k[0] == item and k[2] == self.id:
                    v[1] = 'not_stored'
            self.requests.pop(item, None)
            return
        if R['entity'] == 'directory':
            self.folder_move_or_create(E, R, T)
            return
        if E is not None and self.is_file_here(E) and E.hash == R['hash']:
            # same content (move or rename with equal hash)
            self.requests.pop(item, None)
            if pk(E.path) != pk(T) or (E.path != T):
                old_path = E.path
                T2 = self.collide_incoming(item, 'file', T, E.hash, R['version'], R['origin'], R, E_here=E)
                if T2 is None:
                    if self.w.cfg.fix_retired_arrival_leaves_no_file and self.disk.get(old_path) == ('f', E.hash) \
                            and self.live_at(old_path) is None:
                        # F39: retired in favour of an equal file at that name: this copy is not needed, and
                        # left at its old name it would be imported as a new item
                        del self.disk[old_path]
                        self.w.stat('retired_arrival_file_removed')
                    return
                self.rename_item(E, T2)
            E.version, E.origin = R['version'], R['origin']
            if self.w.cfg.fix_kept_elsewhere_recorded and E.path != T:
                # F41: kept at another name than the event's (its conflict copy name): recorded, so every
                # device follows
                self.w.stat('kept_elsewhere_recorded')
                self.emit('move', 'file', E.path, item, old=T, h=E.hash)
            return
        # new content: a pending canonical request replaces P; E stays until placement
        cid = None
        if obligation:
            c = conflict or self._conflict_by_id(P.conflict_id if P else None)
            cid = c['id'] if c else None
            if c is not None:
                c['copy_status'] = 'pending'
        oldP = self.requests.pop(item, None)
        r = self.new_request(item, R, T if self.w.cfg.fix_request_target else R['path'], cid, E)
        if self.w.cfg.fix_request_keeps_age and oldP is not None and oldP.e_version >= 0:
            # F20: the chain of requests keeps the age of its first row, so a local change recorded
            # while any of them waited is still seen at placement as made before the content
            r.e_version = min(r.e_version, oldP.e_version) if r.e_version >= 0 else oldP.e_version
            r.created = oldP.created

    def _conflict_by_id(self, cid):
        for c in self.conflicts:
            if c['id'] == cid:
                return c
        return None

    def new_request(self, item, R, path, cid, E):
        r = Req(self.w.uuid(), item, R['version'], path, R['hash'], R['origin'], cid, self.now(),
                RANK[R['kind']], E.version if E is not None and not E.deleted else -1, fetch=R['path'])
        self.requests[item] = r
        self.w.stat('request_made')
        return r

    def rename_item(self, E, T):
        if self.disk.get(E.path, (None,))[0] == 'f' and E.path != T:
            self.mkdirs(parent(T))
            self.disk[T] = self.disk.pop(E.path)
        E.path = T

    # ------------------------------------------------------------------ folders (5.7)
    def folder_create(self, item, T, R):
        E = self.entries.get(item)
        if self.w.cfg.fix_retire_above_arrival and E is not None and E.deleted:
            # F40: a retirement, if it comes to that, is recorded above the version that arrived
            E.version, E.origin = R['version'], R['origin']
        T2 = self.collide_incoming(item, 'directory', T, None, R['version'], R['origin'], R)
        if T2 is None:
            return
        self.mkdirs(T2)
        self._upsert(item, 'directory', T2, R['version'], None, R['origin'], False)

    def folder_move_or_create(self, E, R, T):
        item = R['item']
        self.requests.pop(item, None)
        if E is None or E.deleted:
            tomb = E.path if E is not None else None
            self.folder_create(item, T, R)
            old = R.get('old') if R.get('kind') == 'move' else None
            if self.w.cfg.fix_move_revives_children and old and old != T and not self.folder_live(old):
                self.carry_children(old, T)
            if self.w.cfg.fix_revive_carries_tomb and tomb is not None and tomb != T and tomb != old \
                    and not under(T, tomb) and not under(tomb, T) and not self.folder_live(tomb) \
                    and self.folder_live(T):
                # F45: what arrived for the folder while it stood deleted here was placed where it was deleted
                # (the remap stops there); it belongs to the folder, which stands elsewhere now
                self.w.stat('revive_carries_tomb')
                self.carry_children(tomb, T)
            return
        if self.w.cfg.fix_move_into_itself and E.path != T and under(T, E.path):
            if not self.settle_folder_cycle(E, R, T):
                return
            T = self.remap(R['path'], R['item'], (R['origin'], R['oseq']))
            if under(T, E.path):
                self.keep_folder_move_out(E, R)
                return
        if E.path != T:
            old = E.path  # the collision below may already point the entry at T (a case-twin merge)
            other = self.live_at(T)
            if other is not None and other.item != item:
                if self.w.cfg.fix_retire_above_arrival:
                    E.version, E.origin = R['version'], R['origin']  # F40: see folder_create
                T2 = self.collide_incoming(item, 'directory', T, None, R['version'], R['origin'], R, E_here=E)
                if T2 is None:
                    if self.w.cfg.fix_move_merge and old != other.path and not under(other.path, old):
                        self.merge_children(old, other.path)
                    return
                T = T2
            if self.disk.get(old, (None,))[0] == 'd':
                if self.disk_key(T) is not None and self.disk_key(T) != old:
                    # destination folder exists on disk but untracked: merge children into it
                    for p in list(self.disk):
                        if p.startswith(old + '/'):
                            np = rebase(p, old, T)
                            if np not in self.disk:
                                self.disk[np] = self.disk.pop(p)
                    if not self.w.cfg.fix_carry_onto_taken or not any(p.startswith(old + '/') for p in self.disk):
                        self.disk.pop(old, None)
                else:
                    self.disk_move_tree(old, T)
            else:
                self.mkdirs(T)
            E.path = T
            self.rewrite_below(old, T, exclude=item)
            if self.w.cfg.fix_carry_onto_taken and self.disk.get(old, (None,))[0] == 'd' and \
                    not any(p.startswith(old + '/') for p in self.disk) and self.live_at(old) is None:
                del self.disk[old]
        E.version, E.origin = R['version'], R['origin']

    def newest_folder_move(self, item):
        for row in reversed(self.log):
            if row['item'] == item and row['kind'] == 'move' and row['entity'] == 'directory' and row['old'] \
                    and row['eid'] not in self.kept_out:
                return row
        return None

    def settle_folder_cycle(self, E, R, T):
        """F43: a winning folder move whose target lies inside the folder itself: meanwhile another move put
        a folder holding the target into this one.  Both cannot stand, and every device keeps the same one: the
        later of the two (creation time, then origin, then event id).  When the arriving move is the later,
        the folder that made the cycle goes back where its move took it from, recorded as this device's own
        move, and the arriving move goes ahead (True).  Otherwise the arriving move is kept out."""
        rest = T[len(E.path) + 1:]
        inner_path = join(E.path, rest.split('/')[0])
        inner = self.live_at(inner_path)
        cause = self.newest_folder_move(inner.item) if inner is not None and inner.entity == 'directory' else None
        if cause is not None and (R['created'], R['origin'], R['eid']) > (cause['created'], cause['origin'], cause['eid']):
            back = self.remap(cause['old'], inner.item)
            if not under(back, E.path) and pk(back) != pk(E.path) and not under(back, inner.path) \
                    and pk(back) != pk(inner.path) and self.live_at(back) is None and self.disk_key(back) is None \
                    and self.disk.get(inner.path, (None,))[0] == 'd' \
                    and (not parent(back) or self.disk.get(parent(back), ('d',))[0] == 'd'):
                self.w.stat('folder_cycle_undone')
                src = inner.path
                self.disk_move_tree(src, back)
                self.emit('move', 'directory', back, inner.item, old=src)
                self.rewrite_below(src, back, exclude=inner.item)
                return True
        self.keep_folder_move_out(E, R)
        return False

    def keep_folder_move_out(self, E, R):
        self.w.stat('folder_move_kept_out')
        self.kept_out.add(R['eid'])
        self.add_conflict(R['item'], E.version, R['version'], R['eid'], 'path_collision', resolution='local_wins')
        self.merged[R['path']] = E.path  # paths below the event's target go where the folder stays
        E.version, E.origin = R['version'], R['origin']

    def merge_children(self, old, kept):
        """F15: the children of a folder retired at a move target join the kept folder, as moves."""
        self.w.stat('move_merge')
        for p in sorted(list(self.disk), key=lambda x: x.count('/')):
            if p in self.disk and p.startswith(old + '/'):
                np = kept + p[len(old):]
                if self.disk_key(np) is None:
                    self.mkdirs(parent(np))
                    moved = {q: self.disk.pop(q) for q in list(self.disk) if q == p or q.startswith(p + '/')}
                    for q, v in moved.items():
                        self.disk[np + q[len(p):]] = v
        for e in sorted(self.entries.values(), key=lambda e: e.path.count('/')):
            if not e.path.startswith(old + '/'):
                continue
            np = kept + e.path[len(old):]
            if e.deleted:
                e.path = np
                continue
            o2 = self.live_at(np)
            if o2 is not None and o2.item != e.item:
                continue  # a name taken in the kept folder: the child stays (rare, left to the import)
            o = e.path
            e.path = np
            self.emit('move', e.entity, np, e.item, old=o, h=e.hash)
        for p in self.requests.values():
            if p.path.startswith(old + '/'):
                p.path = kept + p.path[len(old):]
        self.merged[old] = kept
        if self.disk.get(old, (None,))[0] == 'd' and not any(q.startswith(old + '/') for q in self.disk):
            del self.disk[old]

    def carry_children(self, old, new):
        """F12: entries, tombstones, requests and disk entries below `old` follow to `new`."""
        if self.disk.get(old, (None,))[0] == 'd':
            self.mkdirs(new)
            for p in sorted(self.disk, key=lambda x: x.count('/')):
                if p.startswith(old + '/') and p in self.disk:
                    np = new + p[len(old):]
                    if self.disk_key(np) is None:
                        self.disk[np] = self.disk.pop(p)
        self.rewrite_below(old, new)

    def folder_delete(self, E, R, T):
        item = R['item']
        path = E.path if E is not None else T
        if E is not None and not E.deleted:
            live_below = any(not o.deleted and under(o.path, path) for o in self.entries.values())
            empty = not any(p.startswith(path + '/') for p in self.disk)
            if not live_below and empty and self.disk.get(path, (None,))[0] == 'd':
                self.trash.append(dict(item=item, version=R['version'], entity='directory', path=path,
                                       hash=None, by=R['origin'], source='sync', status='active'))
                del self.disk[path]
        self._upsert(item, 'directory', path, R['version'], None, R['origin'], True)
        self.requests.pop(item, None)
        if self.w.cfg.fix_delete_remaps_children and E is not None and self.live_at(path) is None:
            below = any(not o.deleted and under(o.path, path) for o in self.entries.values()) or \
                any(under(p.path, path) for p in self.requests.values())
            if below:
                new = self.remap_folder(path)
                if new != path and not under(new, path):
                    self.w.stat('delete_remaps_children')
                    self.carry_children(path, new)
                    if self.disk.get(path, (None,))[0] == 'd' and \
                            not any(p.startswith(path + '/') for p in self.disk):
                        del self.disk[path]

    # ------------------------------------------------------------------ conflict copies (5.5)
    def copy_path(self, folder_path, origin, created):
        base = name(folder_path)
        d = parent(folder_path)
        i = base.rfind('.')
        stem, ext = (base[:i], base[i:]) if i > 0 else (base, '')
        date = '2024-01-01'
        n = 1
        while True:
            cand = join(d, f'{stem} (conflict copy - {origin} - {date}){"" if n == 1 else " " + str(n)}{ext}')
            if self.disk_key(cand) is None and self.live_at(cand) is None:
                return cand
            n += 1

    def make_copy(self, src_item, lose_version, lose_origin, near_path, content, created, conflict,
                  from_path=None):
        cid = det_uuid('pelmar-conflict-copy', self.coll, src_item, lose_version, lose_origin)
        ce = self.entries.get(cid)
        cr = self.requests.get(cid)
        if self.w.cfg.fix_copy_own_item and ((ce is not None and not ce.deleted and ce.hash != content)
                                             or (cr is not None and cr.hash != content)):
            # F23: a create of ours on top of another maker's edited copy would replace that edit unseen
            cid = det_uuid('pelmar-conflict-copy', self.coll, src_item, lose_version, lose_origin, self.id)
            ce = self.entries.get(cid)
        if ce is not None and not ce.deleted and ce.hash == content and self.is_file_here(ce):
            if from_path is not None:
                self.disk.pop(from_path, None)
            self.w.stat('copy_already_here')
            return
        cp = self.copy_path(near_path, lose_origin, created)
        self.mkdirs(parent(cp))
        if from_path is not None:
            self.disk[cp] = self.disk.pop(from_path)
        else:
            self.disk[cp] = ('f', content)
        if ce is not None and not ce.deleted:
            # another maker's copy is materialised here with other content: keep it, ours is new
            pass
        if not self.w.cfg.fix_copy_over_request:
            self.requests.pop(cid, None) if (self.requests.get(cid) and self.requests[cid].hash == content) else None
        ev = self.emit('create', 'file', cp, cid, h=content)
        if self.w.cfg.fix_copy_over_request:
            # F27: the create is based on the other maker's copy still waiting here (its version), so it meets
            # that copy as a fast-forward there instead of as a rival create of one version at another path
            self.requests.pop(cid, None)
        self.w.stat('conflict_copy')
        if conflict is not None:
            conflict.update(conflict_copy_relative_path=cp, copy_status='completed',
                            resolution_event_id=ev['eid'])

    def make_copy_from_disk(self, E, conflict, lose_version, lose_origin):
        content = self.disk[E.path][1]
        self.make_copy(E.item, lose_version, lose_origin, E.path, content, 0, conflict, from_path=E.path)

    # ------------------------------------------------------------------ path collisions (5.6)
    def collide_incoming(self, y, y_entity, T, y_hash, y_version, y_origin, R, E_here=None):
        """Item y is about to stand at T.  Returns the path y gets, or None when y was retired."""
        x = self.live_at(T)
        if x is not None and x.item == y:
            return T
        if x is None:
            dk = self.disk_key(T)
            if dk is None:
                return T
            if E_here is not None and dk == E_here.path:
                return T
            # untracked disk entry: first recorded as a create
            kind, h = self.disk[dk]
            self.w.stat('collision_untracked')
            ev = self.emit('create', 'directory' if kind == 'd' else 'file', dk, self.w.uuid(), h=h)
            x = self.entries[ev['item']]
        self.w.stat('collision')
        c = self.add_conflict(y, y_version, y_version, 'local:' + self.w.uuid(), 'path_collision')
        y_here = E_here is not None
        if x.entity == 'directory' and y_entity == 'directory':
            c['resolution'] = 'kept_smaller_item'
            if x.item < y:
                self._retire(y, T, y_entity, R)
                if self.w.cfg.fix_merge_events and T != x.path:
                    self.merged[T] = x.path
                return None
            self.retired.add((x.item, x.path))
            self.emit('delete', 'directory', x.path, x.item, trash=False)
            if x.path != T and self.disk.get(x.path, (None,))[0] == 'd':
                # names differing only in case: merged into the kept one, child by child
                old = x.path
                self.disk_move_tree(old, T)
                if self.w.cfg.fix_merge_events:
                    self.merged[old] = T
                    self.mkdirs(T)
                    self._upsert(y, 'directory', T, R['version'], None, R['origin'], False)
                    for e in sorted(self.entries.values(), key=lambda e: e.path.count('/')):
                        if not e.deleted and e.path.startswith(old + '/'):
                            np = T + e.path[len(old):]
                            o = e.path
                            e.path = np  # rename already done on disk
                            self.emit('move', e.entity, np, e.item, old=o, h=e.hash)
                    for p in self.requests.values():
                        if p.path.startswith(old + '/'):
                            p.path = T + p.path[len(old):]
                else:
                    self.rewrite_below(old, T)
            return T
        if x.entity != y_entity:
            c['resolution'] = 'kept_smaller_item'
            if y_entity == 'file':
                return self._move_incoming_to_copy(y, T, y_hash, y_origin, R, E_here)
            cp = self.copy_path(x.path, x.origin, 0)
            self._move_live_to(x, cp)
            return T
        Px = self.requests.get(x.item)
        if self.w.cfg.fix_standing_newer_elsewhere and x.entity == 'file' and Px is not None \
                and Px.version > x.version:
            # F37: the standing file's newest content is not here, so this device cannot speak for it: the
            # arriving file takes its conflict copy name, and the holder of the other settles the rest
            c['resolution'] = 'kept_smaller_item'
            self.w.stat('standing_newer_elsewhere')
            return self._move_incoming_to_copy(y, T, y_hash, y_origin, R, E_here)
        if y_hash == x.hash:
            c['resolution'] = 'equal_content'
            if x.item < y:
                self._retire(y, T, y_entity, R)
                if E_here is not None and self.disk.get(E_here.path, (None,))[0] == 'f' and E_here.path != x.path:
                    pass  # y's own file stays where it was; import will see it
                return None
            self.emit('delete', 'file', x.path, x.item, trash=False)
            return T
        c['resolution'] = 'kept_smaller_item'
        if x.item < y:
            return self._move_incoming_to_copy(y, T, y_hash, y_origin, R, E_here)
        cp = self.copy_path(x.path, x.origin, 0)
        self._move_live_to(x, cp)
        return T

    def _retire(self, y, T, entity, R):
        if entity == 'directory':
            self.retired.add((y, T))
        E = self.entries.get(y)
        if E is None:
            self.entries[y] = Entry(y, entity, T, R['version'], R['hash'], R['origin'], True, False)
        self.requests.pop(y, None)
        self.emit('delete', entity, T, y, trash=False)
        self.w.stat('collision_retire')

    def _stale_standing(self, x):
        """F32: the file standing here is not its item's head (a pending request with other content is): an
        older version, or a concurrent one the request must copy away.  A collision move recorded for it
        would be based on the request's version the device never held, and the request's holder would take
        it as a fast-forward and send the newer content to version history unseen.  The standing file is
        settled now as placement would settle it: copied away (the request carries a copy obligation) or
        kept in version history; the item stays known here by its request only."""
        if not self.w.cfg.fix_stale_standing or x.entity != 'file' or x.deleted:
            return False
        P = self.requests.get(x.item)
        if P is None or P.hash == x.hash or not self.is_file_here(x):
            return False
        self.w.stat('stale_standing')
        if self.disk[x.path][1] != x.hash:
            # an edit nobody recorded: the request would meet it as a local change; leave it to that rule
            return False
        c = self._conflict_by_id(P.conflict_id) if P.conflict_id is not None else None
        if c is not None:
            self.make_copy_from_disk(x, c, x.version, x.origin)
        else:
            self.versions.append((x.item, x.version, x.path, x.hash))
            del self.disk[x.path]
        del self.entries[x.item]
        return True

    def _move_live_to(self, x, cp):
        if self._stale_standing(x):
            return
        old = x.path
        if self.w.cfg.fix_dirty_collision_move and self.is_file_here(x) and self.disk[old][1] != x.hash:
            self.emit('modify', 'file', old, x.item, h=self.disk[old][1])
            self.pending_ops = [op for op in self.pending_ops if pk(op[1]) != pk(old)]
        if self.disk.get(old, (None,))[0] == 'f':
            self.mkdirs(parent(cp))
            self.disk[cp] = self.disk.pop(old)
        self.emit('move', x.entity, cp, x.item, old=old, h=x.hash)

    def _move_incoming_to_copy(self, y, T, y_hash, y_origin, R, E_here):
        cp = self.copy_path(T, y_origin, 0)
        if E_here is not None and self.is_file_here(E_here):
            return cp  # caller renames y's own file to cp, then records nothing more
        if self.w.cfg.fix_defer_collision and getattr(self, '_placing', False):
            self._collision_move = (T, cp)
            return cp
        # y's content is not here: its pending request follows its new head.  The entry row that
        # emit_local_change writes is put back: sync_entries holds only what is materialised here.
        E = self.entries.get(y)
        prev = None if E is None else Entry(**vars(E))
        if E is None:
            self.entries[y] = Entry(y, 'file', T, R['version'], y_hash, R['origin'], True, False)
        old_req = self.requests.pop(y, None)
        ev = self.emit('move', 'file', cp, y, old=T, h=y_hash)
        if prev is None:
            del self.entries[y]
        else:
            self.entries[y] = prev
        self.requests[y] = Req(self.w.uuid(), y, ev['version'], cp, y_hash,
                               self.id, None, self.now(), 2,
                               old_req.e_version if old_req else -1, fetch=cp)
        return None

    def collide_live(self, e, o):
        """Two live entries at one path_key after a rewrite (origin repair)."""
        if e.entity == 'directory' and o.entity == 'directory':
            loser = e if e.item > o.item else o
            self.emit('delete', 'directory', loser.path, loser.item, trash=False)
            return
        if e.entity != o.entity:
            f = e if e.entity == 'file' else o
            self._move_live_to(f, self.copy_path(f.path, f.origin, 0))
            return
        loser = e if e.item > o.item else o
        if e.hash == o.hash:
            self.emit('delete', 'file', loser.path, loser.item, trash=False)
        else:
            # only one file stands on disk at that path; the loser's content is not there
            cp = self.copy_path(loser.path, loser.origin, 0)
            if self.disk.get(loser.path, (None, None))[1] == loser.hash:
                self._move_live_to(loser, cp)
            else:
                self.w.stat('repair_collision_content_missing')
                self.emit('move', 'file', cp, loser.item, old=loser.path, h=loser.hash)

    # ------------------------------------------------------------------ content (5.5)
    @library_call
    def list_requests(self, online):
        self.maintenance()
        if self.w.cfg.fix_orphan_own_version:
            self.give_up_own_lost_versions()
        out = []
        for r in sorted(self.requests.values(), key=lambda r: r.created)[:32]:
            out.append((r, self.choose_source(r, online)))
        return out

    def give_up_own_lost_versions(self):
        """F33: a request for a version this device made itself in an earlier life of its index (its own
        events came back from its peers after the loss), that no other device is known to hold and that is
        nowhere here either, can never be served.  This device, the only one that could speak for that
        version, records the item's deletion (no disk change), which ends the wait here and on every device
        that asked for it.  The same when the content lives here as another item (the rescan found the file
        again): nothing is lost with the old item."""
        if self.pending_ops:
            return
        for r in sorted(list(self.requests.values()), key=lambda r: r.created):
            if r.pref != self.id or self.requests.get(r.item) is not r:
                continue
            if any(k[0] == r.item and k[2] != self.id and v[0] == r.hash and v[1] == 'available'
                   and not (self.w.cfg.fix_orphan_stale_replica and self.replica_superseded(k, v))
                   for k, v in self.replicas.items()):
                continue
            other_item = any(e.item != r.item and not e.deleted and e.hash == r.hash and e.avail
                             for e in self.entries.values())
            nowhere = not any(v == ('f', r.hash) for v in self.disk.values()) and not any(
                not e.deleted and e.hash == r.hash and e.avail for e in self.entries.values())
            if not (other_item or nowhere):
                continue
            row = self.head_row(r.item, r.version, r.pref)
            if row is None or any(s != self.id for s in row['sources']):
                continue
            self.w.stat('own_lost_version_given_up')
            self.emit('delete', 'file', r.path, r.item, trash=False)
            self.requests.pop(r.item, None)

    def replica_superseded(self, k, v):
        """F38: the device of that replica later wrote other content of the item itself: it holds that
        version no more (its user edited over it)."""
        item, version, dev = k
        return any(row['item'] == item and row['origin'] == dev and row['version'] > version
                   and row['kind'] in ('modify', 'create') and row['hash'] != v[0] for row in self.log)

    def choose_source(self, r, online):
        cands = []
        av = sorted(((v[2], k[2]) for k, v in self.replicas.items()
                     if k[0] == r.item and v[0] == r.hash and v[1] == 'available'), reverse=True)
        cands += [d for _, d in av]
        cands.append(r.pref)
        for row in self.log:
            if row['item'] == r.item and row['version'] == r.version and row['origin'] == r.pref:
                cands += row['sources']
        cands += [k[2] for k, v in self.replicas.items() if k[0] == r.item and v[1] == 'candidate']
        seen = []
        for d in cands:
            if d not in seen and d in online and d != self.id:
                seen.append(d)
        for d in seen:
            if self.unreachable.get((r.id, d), -1) < self.w.clock:
                return d
        return None

    @library_call
    def complete(self, rid, staged):
        r = None
        for x in self.requests.values():
            if x.id == rid:
                r = x
        if r is None:
            return 'superseded'
        if staged != r.hash:
            return 'content_hash_mismatch'
        item = r.item
        E = self.entries.get(item)
        cfg = self.w.cfg
        # 1. dirty E recorded first
        if E is not None and self.is_file_here(E) and self.disk[E.path][1] != E.hash:
            self.emit('modify', 'file', E.path, item, h=self.disk[E.path][1])
            self.w.stat('dirty_before_place')
            E = self.entries[item]
            r = self.requests[item]
        kept_copy = False
        concurrent_local = E is not None and E.version >= r.version
        if cfg.fix_local_before_content and E is not None and E.origin == self.id and \
                E.version > r.e_version and not concurrent_local and r.e_version >= 0:
            concurrent_local = True
            self.w.stat('fix_f2_applied')
        if concurrent_local:
            KE = self.K_entry(E)
            KP = self.K_req(r)
            c = self.add_conflict(item, E.version, r.version, 'local:' + self.w.uuid(),
                                  'local_change_before_content')
            if KE > KP and not (cfg.fix_local_before_content and E.version < r.version):
                # local wins: the staged content becomes the copy, request dropped
                near = E.path if not E.deleted else self.remap(r.path)
                self.make_copy(item, r.version, r.pref, near, staged, r.created, c)
                c['resolution'] = 'local_wins'
                del self.requests[item]
                return 'placed_as_copy'
            if self.is_file_here(E) and E.hash != r.hash:
                self.make_copy_from_disk(E, c, E.version, E.origin)
                kept_copy = True
            c['resolution'] = 'remote_wins'
        elif E is not None and self.is_file_here(E):
            if r.conflict_id is not None and E.hash != r.hash:
                self.make_copy_from_disk(E, self._conflict_by_id(r.conflict_id), E.version, E.origin)
                kept_copy = True
            else:
                self.versions.append((E.item, E.version, E.path, E.hash))
                T0 = self.remap(r.path)
                if E.path != T0:
                    del self.disk[E.path]
        # 4. place at T
        T = self.remap(r.path)
        E = self.entries.get(item)
        here = E if (E is not None and self.is_file_here(E) and E.path == T) else None
        self._placing, self._collision_move = True, None
        try:
            T2 = self.collide_incoming(item, 'file', T, r.hash, r.version, r.pref,
                                       dict(version=r.version, hash=r.hash, origin=r.pref), E_here=here)
        finally:
            self._placing = False
        if item not in self.requests or self.requests[item].id != r.id:
            return 'retired_by_collision'
        if T2 is None:
            return 'retired_by_collision'
        T = T2
        E = self.entries.get(item)
        if E is not None and not E.deleted and self.disk.get(E.path, (None,))[0] == 'f' and E.path != T:
            del self.disk[E.path]
        self.mkdirs(parent(T))
        self.disk[T] = ('f', r.hash)
        self._upsert(item, 'file', T, r.version, r.hash, r.pref, False)
        self.replicas[(item, r.version, self.id)] = [r.hash, 'available', self.now()]
        self._add_self_source(item, r.version, r.pref)
        del self.requests[item]
        self.w.stat('placed')
        if self._collision_move is not None:
            self.emit('move', 'file', T, item, old=self._collision_move[0], h=r.hash)
            self._collision_move = None
        elif self.w.cfg.fix_place_records_move and r.fetch is not None and T != r.fetch:
            self.w.stat('place_move')
            self.emit('move', 'file', T, item, old=r.fetch, h=r.hash)
        if kept_copy:
            self.emit('resolve', 'file', T, item, h=r.hash)
            self.w.stat('resolve_emitted')
        return 'placed'

    def _add_self_source(self, item, version, origin):
        for row in self.log:
            if row['item'] == item and row['version'] == version and row['origin'] == origin:
                if self.id not in row['sources']:
                    row['sources'].append(self.id)

    # ------------------------------------------------------------------ serving (4.2)
    def resolve_remote_file(self, path):
        f = self.disk.get(path)
        if f is None or f[0] != 'f':
            return None
        return f[1]

    # ------------------------------------------------------------------ hello / re-join (5.9)
    @library_call
    def configure(self, floor=0, rejoin=False):
        self.awaiting_replay = rejoin
        self.seq = max(self.w.clock_ms(), floor + 1) - 1
        self.new_event('hello', 'collection', 'collection', 0, 0, None, '', None)
        self.maintenance()
