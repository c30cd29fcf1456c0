#include "walk_path.h"

#include <filesystem>

namespace {

bool ends_in_separator(const std::string& IN_path)
{
    return !IN_path.empty() && (IN_path.back() == '/' || IN_path.back() == '\\');
}

// Puts the frame just read on the path, its entries' paths starting below
// IN_path->path as it stands.
void push(walk_path* IN_path, std::unique_ptr<walk_frame> IN_frame)
{
    IN_frame->path_len = dir_name_length(IN_path->path);
    if (!ends_in_separator(IN_path->path))
        IN_path->path += std::filesystem::path::preferred_separator;
    IN_frame->base_len = IN_path->path.size();
    if (IN_frame->node->dir.listing != nullptr)
        ++IN_path->open;
    IN_path->frames.push_back(std::move(IN_frame));
}

// Gives up the listing of the highest open frame above the deepest: its
// entries are all in memory already. Returns 0, or -1 when there is none.
int give_up_one(walk_path* IN_path)
{
    for (std::size_t i = 0; i + 1 < IN_path->frames.size(); ++i) {
        walk_frame& f = *IN_path->frames[i];
        if (f.node->dir.listing == nullptr)
            continue;
        ahead_close(IN_path->ahead, f.node.get());
        --IN_path->open;
        return 0;
    }
    return -1;
}

bool same_directory(const dir_listing& IN_listing, const walk_frame& IN_frame)
{
    file_identity id;
    return dir_identity(IN_listing, &id) == 0 && id == IN_frame.info.id;
}

// Reopens frame IN_at from the nearest open frame above it (or from the
// current directory), one name at a time, each checked to be the directory
// the walk entered under that name.
int reopen_by_names(walk_path* IN_path, std::size_t IN_at)
{
    std::size_t from = IN_at;
    while (from > 0 && IN_path->frames[from - 1]->node->dir.listing == nullptr)
        --from;
    std::shared_ptr<dir_listing> base = from > 0 ? IN_path->frames[from - 1]->node->dir.listing : nullptr;
    for (std::size_t k = from; k <= IN_at; ++k) {
        std::shared_ptr<dir_listing> next = walk_path_listing(IN_path);
        if (dir_open_base(base.get(), IN_path->frames[k]->name.c_str(), next.get()) !=
                dir_open_result::opened ||
            !same_directory(*next, *IN_path->frames[k]))
            return -1;
        base = std::move(next);
    }
    ahead_reopened(IN_path->ahead, IN_path->frames[IN_at]->node.get(), std::move(base));
    return 0;
}

} // namespace

std::shared_ptr<dir_listing> walk_path_listing(walk_path* IN_path)
{
    ++IN_path->alive;
    std::atomic<std::size_t>* alive = &IN_path->alive;
    return std::shared_ptr<dir_listing>(new dir_listing, [alive](dir_listing* IN_listing) {
        --*alive;
        delete IN_listing;
    });
}

std::size_t dir_name_length(const std::string& IN_path)
{
    const std::size_t n = IN_path.size();
    if (n < 2 || !ends_in_separator(IN_path))
        return n;
    const char before = IN_path[n - 2];
    return before == ':' || before == '/' || before == '\\' ? n : n - 1;
}

void walk_path_start(walk_path* IN_path, const char* IN_dir, const entry_info& IN_info,
                     const std::string& IN_absolute, std::size_t IN_window, std::shared_ptr<ahead_dir> IN_top)
{
    IN_path->window = IN_window < 1 ? 1 : IN_window;
    auto frame = std::make_unique<walk_frame>();
    frame->node = std::move(IN_top);
    frame->name = IN_dir;
    frame->info = IN_info;
    IN_path->path = IN_absolute;
    push(IN_path, std::move(frame));
}

const std::string& walk_path_name(walk_path* IN_path, const char* IN_name)
{
    const walk_frame& f = *IN_path->frames.back();
    // Shortened to the directory's own path on the way back up: its separator
    // may have to come back.
    IN_path->path.resize(f.path_len);
    if (f.base_len > f.path_len)
        IN_path->path += std::filesystem::path::preferred_separator;
    IN_path->path += IN_name;
    return IN_path->path;
}

const std::shared_ptr<const std::string>& walk_path_prefix(walk_path* IN_path)
{
    walk_frame& f = *IN_path->frames.back();
    if (f.prefix == nullptr) {
        std::string prefix = IN_path->path.substr(0, f.path_len);
        if (f.base_len > f.path_len)
            prefix += std::filesystem::path::preferred_separator;
        f.prefix = std::make_shared<const std::string>(std::move(prefix));
    }
    return f.prefix;
}

int walk_path_make_room(walk_path* IN_path)
{
    if (give_up_one(IN_path) != 0)
        return -1;
    IN_path->window = IN_path->open > 1 ? IN_path->open : 1;
    return 0;
}

void walk_path_enter(walk_path* IN_path, const char* IN_name, const entry_info& IN_info, int IN_met_again,
                     std::shared_ptr<ahead_dir> IN_node)
{
    auto frame = std::make_unique<walk_frame>();
    frame->node = std::move(IN_node);
    frame->name = IN_name;
    frame->info = IN_info;
    frame->met_again = IN_met_again != 0 || IN_path->frames.back()->met_again != 0 ? 1 : 0;
    walk_path_name(IN_path, IN_name);
    push(IN_path, std::move(frame));
    while (IN_path->open > IN_path->window && give_up_one(IN_path) == 0) {
    }
}

const read_entry* walk_path_next(walk_path* IN_path)
{
    walk_frame& f = *IN_path->frames.back();
    const std::vector<read_entry>& entries = f.node->dir.entries;
    return f.next < entries.size() ? &entries[f.next++] : nullptr;
}

int walk_path_read_failed(walk_path* IN_path)
{
    const walk_frame& f = *IN_path->frames.back();
    IN_path->path.resize(f.path_len);
    return f.node->dir.read_failed ? 1 : 0;
}

const std::shared_ptr<ahead_dir>& walk_path_deepest(const walk_path& IN_path)
{
    return IN_path.frames.back()->node;
}

int walk_path_leave(walk_path* IN_path)
{
    std::unique_ptr<walk_frame> child = std::move(IN_path->frames.back());
    IN_path->frames.pop_back();
    ahead_leave(IN_path->ahead, child->node.get());
    if (child->node->dir.listing != nullptr)
        --IN_path->open;
    if (IN_path->frames.empty())
        return 0;
    walk_frame& parent = *IN_path->frames.back();
    IN_path->path.resize(parent.path_len);
    if (parent.node->dir.listing != nullptr)
        return 0;
    // The way back up is one step, unless the child was reached through a
    // link: then its parent on disk is not this one, and the names lead back.
    std::shared_ptr<dir_listing> up = walk_path_listing(IN_path);
    int reopened = child->node->dir.listing != nullptr &&
                           dir_open_parent(*child->node->dir.listing, up.get()) == dir_open_result::opened &&
                           same_directory(*up, parent)
                       ? 0
                       : -1;
    child.reset();
    if (reopened == 0)
        ahead_reopened(IN_path->ahead, parent.node.get(), std::move(up));
    else
        reopened = reopen_by_names(IN_path, IN_path->frames.size() - 1);
    if (reopened != 0) {
        // The message for the reopening says already that the rest is lost.
        parent.next = parent.node->dir.entries.size();
        parent.node->dir.read_failed = false;
        return -1;
    }
    ++IN_path->open;
    return 0;
}

int walk_path_holds(const walk_path& IN_path, const entry_info& IN_info)
{
    // A directory truly met again (a folder mounted inside itself) shows all
    // of its signs again at every turn. Two directories that only look alike
    // (identity numbers made up by the filesystem, times too coarse to differ)
    // must both be walked: so one turn is allowed before the walk stops.
    int seen = 0;
    for (const auto& f : IN_path.frames)
        if (f->info.id == IN_info.id && f->info.stamp[0] == IN_info.stamp[0] &&
            f->info.stamp[1] == IN_info.stamp[1])
            ++seen;
    return seen >= 2 ? 1 : 0;
}
