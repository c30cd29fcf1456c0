// Files met again under another name (a link, a hard link, a directory walked
// twice): the first name in report order decides the file's fate, later names
// leave it alone. Each candidate has its place in the report; one that could
// be another name of an earlier one waits for the earlier ones to be printed,
// one that cannot waits only for the earlier ones that could (and looks
// among the files changed with more than one name, once there are any: its
// other name may have been removed since). What it waits
// on is told by the report's printer (claims_printed) and by the handlers of
// those candidates (claims_settled); it calls nothing back. Also the
// one-thread form of the same decisions.
#pragma once

#include <cstdint>

#include "identity_set.h"
#include "work_context.h"

struct file_claims;

file_claims* claims_start();
// Adds every file changed to IN_changed (may be null), then frees them.
void claims_stop(file_claims* IN_claims, identity_set* IN_changed);

// Every item of the report before IN_printed has been printed. Those who
// print may tell it out of order; what is told never goes back.
void claims_printed(file_claims* IN_claims, std::uint64_t IN_printed);

// The candidate at IN_seq, about to be queued, may be a file met again; once
// it has been handled, claims_settled says so.
void claims_pending(file_claims* IN_claims, std::uint64_t IN_seq);
void claims_settled(file_claims* IN_claims, std::uint64_t IN_seq);

// What one thread that handles candidates records of the files it changed
// with one name and met the first time: no other thread writes it, so those
// records, nearly all of them, cost no wait. Lives until claims_stop.
struct claims_slot;
claims_slot* claims_join(file_claims* IN_claims);

// Returns 1 when the file IN_id, with IN_links names and met at IN_seq
// (IN_met_again: reached through a link or in a directory walked before),
// was changed under an earlier name and is to be left alone; waits first for
// what may be such a name.
int claims_claim(file_claims* IN_claims, std::uint64_t IN_seq, int IN_met_again, const file_identity& IN_id,
                 long IN_links);
// Records, in IN_slot (the calling thread's), that the file IN_id, met and
// claimed as claims_claim was told, was changed.
void claims_changed(file_claims* IN_claims, claims_slot* IN_slot, int IN_met_again,
                    const file_identity& IN_id, long IN_links);
// Waits until every item before IN_seq has been printed.
void claims_wait_earlier(file_claims* IN_claims, std::uint64_t IN_seq);
// Waits for what claims_claim would wait for before it looks, as far as it
// is known before the file is opened (its number of names is not).
void claims_wait_to_open(file_claims* IN_claims, std::uint64_t IN_seq, int IN_met_again);

struct scan_scratch;

// Fills IN_ctx for handling candidates on this thread alone, in report order;
// IN_changed holds the files changed so far, IN_scratch is this thread's.
void serial_context(work_context* IN_ctx, identity_set* IN_changed, scan_scratch* IN_scratch);
