"""Randomised driver and invariant checks for model.py (sync-core.md 5.10).

usage: python3 sim.py [--seeds N] [--start S] [--devices 2|3] [--steps K] [--fix F1,F2,...|all]
                      [--no-guard] [--rejoin] [--trace SEED]
"""
import argparse
import collections
import random
import sys

from model import Config, Dev, ModelError, parent, join, name, pk, under

FILE_NAMES = ['a.txt', 'b.txt', 'A.txt', 'c.md', 'notes']
DIR_NAMES = ['x', 'y', 'X', 'z']
FIXES = {'F1': 'fix_case_rename', 'F2': 'fix_local_before_content', 'F3': 'fix_remap_by_item',
         'F4': 'fix_import_dir_tombstone', 'F5': 'fix_repair_in_capture', 'F6': 'fix_request_rank',
         'F7': 'fix_hello_floor', 'F8': 'fix_dirty_collision_move',
         'F9': 'fix_defer_collision', 'F10': 'fix_merge_events', 'F11': 'fix_request_target', 'F12': 'fix_move_revives_children', 'F13': 'fix_delete_remaps_children', 'F14': 'fix_head_max', 'F15': 'fix_move_merge', 'F16': 'fix_guard_release', 'F17': 'fix_import_adopts', 'F18': 'fix_child_moves', 'F18a': 'fix_child_moves_origin_only', 'F19': 'fix_place_records_move', 'F20': 'fix_request_keeps_age', 'F21': 'fix_outranked_conflict', 'F22': 'fix_folder_place_resolve', 'F23': 'fix_copy_own_item', 'F24': 'fix_remap_stops_at_delete', 'F25': 'fix_unnamed_folders', 'F26': 'fix_carry_onto_taken', 'F27': 'fix_copy_over_request', 'F28': 'fix_fetch_head_path', 'F29': 'fix_remap_delete_stands', 'F30': 'fix_dirty_before_delete_copy', 'F31': 'fix_carry_exact', 'F32': 'fix_stale_standing', 'F33': 'fix_orphan_own_version', 'F34': 'fix_remap_skips_own_moves', 'F35': 'fix_edit_based_on_entry', 'F36': 'fix_twin_spelling', 'F37': 'fix_standing_newer_elsewhere', 'F38': 'fix_orphan_stale_replica', 'F39': 'fix_retired_arrival_leaves_no_file', 'F40': 'fix_retire_above_arrival', 'F41': 'fix_kept_elsewhere_recorded', 'F42': 'fix_remap_by_time', 'F43': 'fix_move_into_itself', 'F51': 'fix_remap_skips_origin_moves', 'F44': 'fix_place_record_literal', 'F45': 'fix_revive_carries_tomb', 'F50': 'fix_remap_by_place', 'F56': 'fix_repair_present_life'}


class World:
    def __init__(self, seed, ndev, cfg, rejoin=False):
        self.seed = seed
        self.rng = random.Random(seed)
        self.cfg = cfg
        self.clock = 0
        self.t = 1_733_900_000_000
        self.coll = 'c1'
        self.stats = collections.Counter()
        self.contents = {}
        self.trace = []
        self.in_flight = []
        self.staged = []
        self.rejoin = rejoin
        self.user_removed = set()
        self.pending_old = {}    # (device, path) -> content a delayed modify overwrote
        self.n_uuid = 0
        self.devs = {}
        for i in range(ndev):
            did = 'dev-' + 'abc'[i]
            self.devs[did] = Dev(self, did)
        for d in self.devs.values():
            d.configure()

    # clocks and ids
    def now(self):
        self.t += 1
        return self.t

    def clock_ms(self):
        return self.t

    def uuid(self):
        h = '%032x' % self.rng.getrandbits(128)
        return f'{h[:8]}-{h[8:12]}-4{h[13:16]}-{h[16:20]}-{h[20:]}'

    def stat(self, k, n=1):
        self.stats[k] += n

    def note_emit(self, dev, ev):
        if ev['kind'] in ('create', 'modify') and ev['hash'] is not None:
            info = self.contents.get(ev['hash'])
            if info is not None and info['creator'] != dev.id and self._in_import and not dev.first_import:
                # the first import after a lost index records what it finds on disk as new items: those meet
                # the replayed items by the collision rules, so that content is known, not echoed
                self.stat('echo')
                self.trace.append(f'  !! echo: {dev.id} imported content {ev["hash"]} of {info["creator"]}')

    _in_import = False

    def new_content(self, dev):
        h = f'h{len(self.contents) + 1}'
        self.contents[h] = dict(creator=dev.id, superseded=False)
        return h

    def superseded(self, h):
        if h in self.contents:
            self.contents[h]['superseded'] = True

    def online_ids(self):
        return [d.id for d in self.devs.values() if d.online]

    def log(self, s):
        self.trace.append(s)


# ---------------------------------------------------------------------- local operations
def files_on(d):
    return [p for p, v in d.disk.items() if v[0] == 'f']


def dirs_on(d):
    return [p for p, v in d.disk.items() if v[0] == 'd']


def free_name(d, folder, pool, rng):
    for _ in range(6):
        p = join(folder, rng.choice(pool))
        if d.disk_key(p) is None:
            return p
    return None


def flush_capture(w, d):
    ops, d.pending_ops = d.pending_ops, []
    for kind, path in ops:
        f = d.disk.get(path)
        e = d.live_at(path)
        if f is None or f[0] != 'f':
            # the file is no longer there (the library carried it on): the host has nothing to hash, and the
            # import finds the edit where the file stands now
            w.log(f'  {d.id} host captures delayed {kind} {path}: gone, no event')
            old = w.pending_old.get((d.id, path))
            if old is not None and w.contents.get(old, {}).get('creator') == d.id:
                w.user_removed.add(old)  # the user's own content, edited over where it stood
            continue
        if e is not None and e.hash is not None and f[1] != e.hash:
            w.superseded(e.hash)
        ev = d.capture(kind, 'file', path)
        w.log(f'  {d.id} host captures delayed {kind} {path}: {"event v%d" % ev["version"] if ev else "no event"}')


def note_own_edit_deleted(w, d, p):
    """The user deletes or overwrites a file holding an edit of theirs that the host has not captured: the user
    removed that content where it stood (a trash record holds the entry's captured content, not it)."""
    f = d.disk.get(p)
    e = d.live_at(p)
    if f is not None and f[0] == 'f' and e is not None and e.path == p and e.hash != f[1] and \
            w.contents.get(f[1], {}).get('creator') == d.id:
        w.user_removed.add(f[1])


def local_op(w, d):
    rng = w.rng
    flush_capture(w, d)
    if w.cfg.fix_repair_in_capture:
        d.repair_folder_moves()
    op = rng.choices(['create', 'modify', 'move', 'caserename', 'delete', 'mkdir', 'rendir', 'deldir'],
                     [22, 26, 12, 3, 10, 9, 8, 5])[0]
    files, dirs = files_on(d), dirs_on(d)
    if op == 'create' or (not files and op in ('modify', 'move', 'caserename', 'delete')):
        folder = rng.choice(dirs + ['', ''])
        p = free_name(d, folder, FILE_NAMES, rng)
        if p is None:
            return
        h = w.new_content(d)
        d.disk[p] = ('f', h)
        ev = d.capture('create', 'file', p)
        w.log(f'{d.id}: create {p} = {h}  [item {ev["item"][:6]} v{ev["version"]}]')
    elif op == 'modify':
        p = rng.choice(files)
        old = d.disk[p][1]
        note_own_edit_deleted(w, d, p)  # an edit of theirs nobody captured, overwritten where it stands
        h = w.new_content(d)
        e = d.live_at(p)
        d.disk[p] = ('f', h)
        if rng.random() < 0.25:
            d.pending_ops.append(('modify', p))
            w.pending_old[(d.id, p)] = old
            w.log(f'{d.id}: modify {p} = {h} (capture delayed)')
            return
        if e is not None and e.hash is not None:
            w.superseded(e.hash)
        ev = d.capture('modify', 'file', p)
        w.log(f'{d.id}: modify {p} {old}->{h}' + (f'  [item {ev["item"][:6]} v{ev["version"]}]' if ev else ' (dedup)'))
    elif op in ('move', 'caserename'):
        p = rng.choice(files)
        if op == 'caserename':
            n = name(p)
            nn = n.upper() if n != n.upper() else n.lower()
            if nn == n:
                return
            q = join(parent(p), nn)
            if any(x != p and pk(x) == pk(q) for x in d.disk):
                return
        else:
            q = free_name(d, rng.choice(dirs + ['']), FILE_NAMES, rng)
            if q is None:
                return
        d.disk[q] = d.disk.pop(p)
        ev = d.capture('move', 'file', q, old=p)
        w.log(f'{d.id}: {"case-rename" if op == "caserename" else "move"} {p} -> {q}'
              + (f'  [item {ev["item"][:6]} v{ev["version"]}]' if ev else ''))
    elif op == 'delete':
        p = rng.choice(files)
        note_own_edit_deleted(w, d, p)
        del d.disk[p]
        ev = d.capture('delete', 'file', p)
        w.log(f'{d.id}: delete {p}' + (f'  [item {ev["item"][:6]} v{ev["version"]}]' if ev else ' (no item)'))
    elif op == 'mkdir':
        if len(dirs) > 5:
            return
        folder = rng.choice(dirs + ['', ''])
        if folder.count('/') >= 2:
            return
        p = free_name(d, folder, DIR_NAMES, rng)
        if p is None:
            return
        d.disk[p] = ('d', None)
        ev = d.capture('create', 'directory', p)
        w.log(f'{d.id}: mkdir {p}  [item {ev["item"][:6]}]')
    elif op == 'rendir':
        if not dirs:
            return
        p = rng.choice(dirs)
        tgt_folder = rng.choice([parent(p)] * 3 + [x for x in dirs if not (x == p or x.startswith(p + '/'))] + [''])
        if rng.random() < 0.15:
            n = name(p)
            nn = n.upper() if n != n.upper() else n.lower()
            q = join(parent(p), nn)
            if nn == n or any(x != p and pk(x) == pk(q) for x in d.disk):
                return
        else:
            q = free_name(d, tgt_folder, DIR_NAMES, rng)
            if q is None or q.count('/') > 2:
                return
        d.disk_move_tree(p, q)
        ev = d.capture('move', 'directory', q, old=p)
        w.log(f'{d.id}: rename folder {p} -> {q}' + (f'  [item {ev["item"][:6]} v{ev["version"]}]' if ev else ''))
        if w.cfg.fix_repair_in_capture or not w.cfg.repair_deferred:
            d.repair_folder_moves()
    elif op == 'deldir':
        if not dirs:
            return
        p = rng.choice(dirs)
        below = sorted([x for x in d.disk if x.startswith(p + '/')], key=lambda x: -x.count('/'))
        d.disk_before = dict(d.disk)
        for x in below:
            note_own_edit_deleted(w, d, x)
        only_folder = w.cfg.folder_delete_only_sometimes and rng.random() < 0.5
        for x in below:
            if d.disk[x][0] == 'f':
                pass
        d.disk_remove_tree(p)
        if only_folder:
            # the user removed these files from disk and the host never recorded it: no device can keep them
            w.user_removed |= {d.disk_before[x][1] for x in below if d.disk_before[x][0] == 'f'}
        if not only_folder:
            for x in below:
                d.capture('delete', 'file' if d.disk_before[x][0] == 'f' else 'directory', x)
        ev = d.capture('delete', 'directory', p)
        w.log(f'{d.id}: delete folder {p} ({len(below)} below; host captured '
              f'{"only the folder" if only_folder else "children first"})')


# ---------------------------------------------------------------------- exchange
def push(w, a, b, deliver_now):
    batch = a.create_batch(b.id, w.rng.choice([1, 2, 256]) if not deliver_now or w.rng.random() < 0.3 else 256)
    if batch is None:
        return False
    w.log(f'  push {a.id}->{b.id}: {len(batch["changes"])} changes through {batch["throughSequence"]}'
          + ('' if deliver_now else ' (in flight)'))
    if deliver_now:
        deliver(w, a, b, batch, ack=True)
    else:
        w.in_flight.append((a, b, batch))
    return True


def deliver(w, a, b, batch, ack):
    b.apply_batch(a.id, batch)
    for R in batch['changes']:
        pass
    if ack and a.online:
        a.acknowledge(b.id, batch['throughSequence'], batch['issued'])


def fetch(w, d, complete_now):
    reqs = d.list_requests(w.online_ids())
    n = 0
    for r, src in reqs:
        if src is None:
            continue
        got = w.devs[src].resolve_remote_file(r.path)
        if got != r.hash and w.cfg.fix_place_records_move and r.fetch and r.fetch != r.path:
            got = w.devs[src].resolve_remote_file(r.fetch)
        if got != r.hash:
            d.unreachable[(r.id, src)] = w.clock + 3
            w.stat('fetch_mismatch')
            w.log(f'  {d.id} fetch {r.path} v{r.version} from {src}: mismatch ({got} != {r.hash})')
            break
        if complete_now:
            out = d.complete(r.id, got)
            w.log(f'  {d.id} fetch+complete {r.path} v{r.version} {r.hash} from {src}: {out}')
        else:
            w.staged.append((d, r.id, got, r.path))
            w.log(f'  {d.id} fetched {r.path} v{r.version} {r.hash} from {src} (completion later)')
        n += 1
    return n


def complete_staged(w, i):
    d, rid, got, path = w.staged.pop(i)
    out = d.complete(rid, got)
    w.log(f'  {d.id} late completion {path} {got}: {out}')


def step(w):
    rng = w.rng
    w.clock += 1
    w.t += 1000
    devs = list(w.devs.values())
    r = rng.random()
    if r < 0.45:
        local_op(w, rng.choice(devs))
    elif r < 0.66:
        a, b = rng.sample(devs, 2)
        if a.online and b.online:
            push(w, a, b, deliver_now=rng.random() < 0.7)
    elif r < 0.74:
        if w.in_flight:
            i = rng.randrange(len(w.in_flight))
            a, b, batch = w.in_flight[i]
            if b.online:
                w.in_flight.pop(i)
                w.log(f'  late delivery {a.id}->{b.id} through {batch["throughSequence"]}')
                deliver(w, a, b, batch, ack=rng.random() < 0.85)
    elif r < 0.87:
        d = rng.choice(devs)
        if d.online:
            fetch(w, d, complete_now=rng.random() < 0.7)
    elif r < 0.93:
        if w.staged:
            complete_staged(w, rng.randrange(len(w.staged)))
    elif r < 0.96:
        d = rng.choice(devs)
        if d.pending_ops:
            flush_capture(w, d)
    elif r < 0.985:
        d = rng.choice(devs)
        if w.cfg.fix_guard_release and d.withheld and rng.random() < 0.3:
            d.resume_requested = True
            w.log(f'{d.id}: the user resumes the root ({d.withheld} withheld deletions)')
            return
        d.online = not d.online
        w.log(f'{d.id} goes {"online" if d.online else "offline"}')
    else:
        if w.rejoin:
            d = rng.choice(devs)
            flush_capture(w, d)
            w.in_flight = [x for x in w.in_flight if x[0] is not d and x[1] is not d]
            w.staged = [x for x in w.staged if x[0] is not d]
            kept = (d.trash, d.versions)   # files in the reserved trash and history folders stay on disk
            d.reset_db()
            d.trash, d.versions = kept
            d.incarnation += 1
            d.first_import = True
            d.configure(rejoin=w.cfg.fix_import_adopts)
            d.first_import = False
            w.log(f'{d.id} lost its database and re-joined (hello seq {d.seq})')


def snapshot(w):
    return tuple((len(d.log), tuple(sorted((r.item, r.version) for r in d.requests.values())),
                  tuple(sorted(d.disk.items()))) for d in w.devs.values())


def quiesce(w, max_rounds=40):
    w.log('--- quiescent full exchange')
    for d in w.devs.values():
        d.online = True
        flush_capture(w, d)
        if w.cfg.fix_guard_release:
            d.resume_requested = True  # the user lifts any mass-deletion pause before the checks
    while w.in_flight:
        a, b, batch = w.in_flight.pop(0)
        deliver(w, a, b, batch, ack=True)
    while w.staged:
        complete_staged(w, 0)
    devs = list(w.devs.values())
    quiet = 0
    for rnd in range(max_rounds):
        w.clock += 1
        before = snapshot(w)
        for a in devs:
            for b in devs:
                if a is not b:
                    for _ in range(200):
                        if not push(w, a, b, True):
                            break
        for d in devs:
            for _ in range(20):
                if not fetch(w, d, True):
                    break
        if snapshot(w) == before:
            quiet += 1
            if quiet >= 5 or not any(d.requests for d in devs):
                return rnd
        else:
            quiet = 0
    return None


# ---------------------------------------------------------------------- checks (5.10)
def check(w, rounds):
    fails = []
    devs = list(w.devs.values())
    if rounds is None:
        fails.append('no_termination')
    # 1 quiet: a further exchange gives empty batches, no new rows, no pending request
    pend = {d.id: [(r.path, r.version) for r in d.requests.values()] for d in devs}
    if any(pend.values()):
        fails.append('stuck_request')
        w.log(f'  pending requests after quiescence: {pend}')
    if any(d.withheld for d in devs):
        fails.append('withheld_deletes')
    lens = [len(d.log) for d in devs]
    for a in devs:
        for b in devs:
            if a is not b and a.create_batch(b.id) is not None:
                fails.append('not_quiet')
    if [len(d.log) for d in devs] != lens:
        fails.append('not_quiet')
    # 2 equal trees
    trees = [d.disk for d in devs]
    if any(t != trees[0] for t in trees[1:]):
        fails.append('trees_differ')
        for d in devs:
            w.log(f'  final tree {d.id}: {sorted(d.disk.items())}')
    # 3 index truth
    views = []
    for d in devs:
        live = {e.path: e for e in d.entries.values() if not e.deleted}
        disk = {p: v for p, v in d.disk.items()}
        idx = {p: ('f' if e.entity == 'file' else 'd', e.hash if e.entity == 'file' else None)
               for p, e in live.items()}
        if idx != disk:
            fails.append('index_not_disk')
            w.log(f'  index/disk mismatch on {d.id}: only index {sorted(set(idx.items()) - set(disk.items()))}'
                  f' only disk {sorted(set(disk.items()) - set(idx.items()))}')
        views.append({p: (e.item, e.version) for p, e in live.items()})
    if any(v != views[0] for v in views[1:]):
        fails.append('items_differ')
    # 4 nothing lost
    present = set()
    for d in devs:
        present |= {v[1] for v in d.disk.values() if v[0] == 'f'}
        present |= {t['hash'] for t in d.trash if t['status'] == 'active' and t['hash']}
    inversions = set()
    for d in devs:
        inversions |= {v[3] for v in d.versions}
    for h, info in w.contents.items():
        if h in present:
            continue
        if h in inversions and info['superseded']:
            continue
        if h in w.user_removed and h not in inversions:
            continue
        if h in inversions:
            fails.append('lost_to_version_history')
            w.log(f'  content {h} of {info["creator"]} survives only in version history')
        else:
            fails.append('content_lost')
            w.log(f'  content {h} of {info["creator"]} is gone')
    # duplicated items: one content standing twice because of a needless copy
    if w.stats['echo']:
        fails.append('echo')
    # 8 logs
    for d in devs:
        # events of this device's earlier incarnations (below its own newest hello) come back by relay (5.9)
        floor = max([row['oseq'] for row in d.log if row['origin'] == d.id and row['kind'] == 'hello'] or [0])
        own = [row['oseq'] for row in d.log if row['origin'] == d.id and row['oseq'] >= floor]
        if own != sorted(own) or len(set(own)) != len(own) or (own and own[-1] != d.seq):
            fails.append('log_order')
        if any(c > len(d.log) for c in d.cursors.values()):
            fails.append('cursor_above_log')
    return sorted(set(fails))


def run(seed, ndev=2, steps=60, cfg=None, rejoin=False):
    w = World(seed, ndev, cfg or Config(), rejoin)
    err = None
    try:
        for _ in range(steps):
            step(w)
        rounds = quiesce(w)
        fails = check(w, rounds)
    except ModelError as e:
        fails = ['model_error:' + str(e).split(':')[1].strip().split(' ')[0]]
        w.log(f'  !! {e}')
        err = e
    except RecursionError:
        fails = ['recursion']
    except Exception as e:  # a model bug: keep the run going, report it
        import traceback
        fails = ['model_bug:' + type(e).__name__]
        w.log('  !! model bug: ' + traceback.format_exc())
    return w, fails


def make_cfg(fixes, guard):
    cfg = Config(mass_guard=guard)
    for f in fixes:
        setattr(cfg, FIXES[f], True)
    return cfg


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--seeds', type=int, default=1000)
    ap.add_argument('--start', type=int, default=1)
    ap.add_argument('--devices', type=int, default=2)
    ap.add_argument('--steps', type=int, default=60)
    ap.add_argument('--fix', default='')
    ap.add_argument('--no-guard', action='store_true')
    ap.add_argument('--rejoin', action='store_true')
    ap.add_argument('--trace', type=int, default=None)
    ap.add_argument('--list', action='store_true', help='print every failing seed')
    a = ap.parse_args()
    fixes = list(FIXES) if a.fix == 'all' else [f for f in a.fix.split(',') if f]
    cfg = make_cfg(fixes, not a.no_guard)
    if a.trace is not None:
        w, fails = run(a.trace, a.devices, a.steps, cfg, a.rejoin)
        print('\n'.join(w.trace))
        print('FAILS:', fails)
        return
    byfail = collections.defaultdict(list)
    ok = 0
    stats = collections.Counter()
    for s in range(a.start, a.start + a.seeds):
        w, fails = run(s, a.devices, a.steps, cfg, a.rejoin)
        stats.update(w.stats)
        if not fails:
            ok += 1
        for f in fails:
            byfail[f].append(s)
    print(f'devices={a.devices} steps={a.steps} fixes={",".join(fixes) or "-"} guard={not a.no_guard} '
          f'rejoin={a.rejoin}: pass {ok}/{a.seeds}')
    for f, ss in sorted(byfail.items(), key=lambda x: -len(x[1])):
        print(f'  {f:28s} {len(ss):5d}  first seeds {ss[:6]}')
    print('  stats:', dict(sorted(stats.items())))
    if a.list:
        print('  failing seeds', sorted({s for ss in byfail.values() for s in ss}))


if __name__ == '__main__':
    main()


def dump(w):
    for d in w.devs.values():
        print(f'== {d.id} disk', sorted(d.disk.items()))
        for e in d.entries.values():
            print('   entry', e.item[:6], e.entity, e.path, 'v%d' % e.version, e.hash, e.origin, 'DEL' if e.deleted else '')
        for r in d.requests.values():
            print('   req', r.item[:6], 'v%d' % r.version, r.path, r.hash, r.pref, r.conflict_id)
        for row in d.log:
            print('   log', row['origin'], row['oseq'] % 100000, row['item'][:6], row['kind'], row['entity'],
                  row['base'], row['version'], row['old'], row['path'], row['hash'], row['sources'])
