// The report's items in walk order, in a ring of bounded size: report text,
// and batches of candidates that workers take in order and handle at once.
// Each item is printed as soon as it and every one before it are done, by
// whichever thread finds it so: the worker that finished the oldest, or the
// walk's own. So the report is the one a single thread prints.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform.h"
#include "walk_mode.h"

struct ring_item {
    std::shared_ptr<dir_listing> dir;          // null: report text
    std::shared_ptr<const std::string> prefix; // the directory's path and a separator
    std::string names;                         // the candidates', each ended by a zero byte
    std::vector<const char*> kinds;            // their kind labels
    std::size_t count = 0;
    int met_again = 0;
    candidate_result result; // what is printed; `changed`, how many of the candidates count
    std::atomic<int> done{0};
    // Its place, twice, and 1 for a batch: what a worker that has taken the
    // place reads to know whether there is work in it. A text, printed at
    // once, may have left its slot to a later item by then.
    std::atomic<std::uint64_t> tag{~std::uint64_t{0}};
};

struct ordered_ring;

// A ring of IN_window items at least; IN_printed(IN_arg, p) is told whenever
// every item before p has been printed.
ordered_ring* ring_start(std::size_t IN_window, void (*IN_printed)(void*, std::uint64_t), void* IN_arg);
// Frees the ring, every item printed; returns how many candidates counted.
int ring_stop(ordered_ring* IN_ring);

// The walk's: the slot for the next item, which holds IN_bytes of text and
// names; while the ring is full, prints or waits for the oldest to be
// printed. Filled, it is handed over by ring_publish, which returns its place.
ring_item* ring_next(ordered_ring* IN_ring, std::size_t IN_bytes);
// IN_done: it needs no handling (report text).
std::uint64_t ring_publish(ordered_ring* IN_ring, bool IN_done);

// Whether an item waits to be taken.
bool ring_waiting(const ordered_ring* IN_ring);
// A worker's: takes the next item to handle; false when there is none.
bool ring_take(ordered_ring* IN_ring, std::uint64_t* IN_seq);
ring_item& ring_at(ordered_ring* IN_ring, std::uint64_t IN_seq);
// A worker's: the item at IN_seq is done; from now on nothing of it is
// touched. Prints it, and what follows, once every item before it is printed.
void ring_done(ordered_ring* IN_ring, std::uint64_t IN_seq);

// The walk's: prints what is done, in order; with IN_wait, first waits
// until the oldest item not yet printed is. Returns how many are not printed.
std::size_t ring_print(ordered_ring* IN_ring, bool IN_wait);
// The walk's: waits until every item handed over is printed, for about
// IN_seconds at most, woken once, not at every item. Returns how many are
// not printed.
std::size_t ring_print_all(ordered_ring* IN_ring, double IN_seconds);

// Items handed over so far, and taken.
std::uint64_t ring_published(const ordered_ring* IN_ring);
std::uint64_t ring_taken(const ordered_ring* IN_ring);
