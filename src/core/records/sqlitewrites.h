#pragma once

// The VFS of the index's writing connections (sqlitewrites.cpp): SQLite's own ("unix") beneath,
// whose runs of sequential writes to a file it hands over in one call each instead of one per
// write (a frame of the log is written as its header and its page apart, a checkpoint copies
// each page in a call of its own); a commit's last run is handed over by the write that ends its
// commit frame, whose error the commit then is. Everything but those writes is the real VFS's:
// the locks, the -shm, the reads.

namespace tovra::sqlite {

// The VFS's name for sqlite3_open_v2, registered at the first call (not as the default); none
// (SQLite's default VFS) when it could not be registered or gathering is off.
const char *writingVfs();

// Whether connections opened from now on gather their writes (on unless turned off): tests
// compare what the index writes with and without.
void setWriteGathering(bool on);

// For tests: the next `count` hand-overs of runs in an xShmBarrier (the end of a commit, whose
// error SQLite cannot be told) fail as a full disk's write would, their runs kept to be tried
// again by the next call.
void failBarrierHandOvers(int count);

// For tests: whether a log hands a commit's run over at the end of its commit frame (on unless
// turned off), so that a test reaches the barrier's hand-over.
void setCommitHandOvers(bool on);

// For tests: after the next `passing` hand-overs of runs at the end of a commit frame, the
// `count` after them fail as a full disk's write would (SQLITE_FULL, the commit's error), their
// runs kept to be tried again by the next call.
void failCommitHandOvers(int count, int passing = 0);

} // namespace tovra::sqlite
