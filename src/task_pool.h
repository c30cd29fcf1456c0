// Threads that run what a source gives them. A thread with nothing to do
// looks again for a short while, then sleeps on a wait object of its own,
// and is woken alone, by name: no thread sleeps on a lock another thread
// holds for anything else. The pool knows nothing of what the work is.
#pragma once

struct task_pool;

struct pool_source {
    // Runs one piece of work on a thread whose own state is IN_state; returns
    // false when there was none.
    bool (*run)(void* IN_arg, void* IN_state);
    // Whether run would find work now.
    bool (*has_work)(void* IN_arg);
    // Makes and frees a thread's own state.
    void* (*make_state)(void* IN_arg);
    void (*free_state)(void* IN_arg, void* IN_state);
    void* arg;
};

// Starts IN_threads threads; returns null when none starts.
task_pool* pool_start(const pool_source& IN_source, int IN_threads);

// Starts up to IN_count more threads; returns how many started.
int pool_add(task_pool* IN_pool, int IN_count);

// Threads started so far; those sleeping now; those looking for work now.
int pool_size(const task_pool* IN_pool);
int pool_sleeping(const task_pool* IN_pool);
int pool_looking(const task_pool* IN_pool);
// Seconds all threads have spent so far looking for work or sleeping.
double pool_idle_seconds(const task_pool* IN_pool);

// Wakes up to IN_count sleeping threads. Call it after making work that
// has_work can see: a thread going to sleep meanwhile finds it.
void pool_wake(task_pool* IN_pool, int IN_count);

// Once run finds nothing for any of them, the threads end; returns when all
// have, and frees the pool.
void pool_stop(task_pool* IN_pool);
