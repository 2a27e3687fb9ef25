#pragma once

// Objects in order of their last use, each with the tick of that use: an
// intrusive list over items that never move, so an item's index is its id
// for as long as it lives. Freed indices are reused. One thread at a time.

#include <deque>

#include "common/types.h"

namespace Common {

template <typename Obj, typename Tick>
class LeastRecentlyUsedCache {
public:
    using Id = u64;

    // Links the object at the most recent end; returns its item's id.
    Id Insert(Obj obj, Tick tick) {
        Id id;
        if (free_items.empty()) {
            id = item_pool.size();
            item_pool.emplace_back();
        } else {
            id = free_items.front();
            free_items.pop_front();
        }
        Item& item = item_pool[id];
        item.obj = obj;
        item.tick = tick;
        item.prev = last_item;
        item.next = kNone;
        Attach(id);
        return id;
    }

    // A newer use moves the item to the most recent end; an older or equal one
    // changes nothing.
    void Touch(Id id, Tick tick) {
        Item& item = item_pool[id];
        if (item.tick >= tick) {
            return;
        }
        item.tick = tick;
        if (last_item == id) {
            return;
        }
        Detach(id);
        item.prev = last_item;
        item.next = kNone;
        Attach(id);
    }

    void Free(Id id) {
        Detach(id);
        free_items.push_back(id);
    }

    Tick TickOf(Id id) const {
        return item_pool[id].tick;
    }

    // Visits the objects from the least recent on while their tick is at most
    // the bound; the visitor may touch or free the item it is given.
    template <typename Visitor>
    void ForEachItemBelow(Tick tick, Visitor&& visitor) {
        for (Id id = first_item; id != kNone;) {
            const Item& item = item_pool[id];
            if (static_cast<s64>(item.tick) > static_cast<s64>(tick)) {
                break;
            }
            const Id next = item.next;
            visitor(item.obj);
            id = next;
        }
    }

private:
    static constexpr Id kNone = ~Id{0};

    struct Item {
        Obj obj{};
        Tick tick{};
        Id next = kNone;
        Id prev = kNone;
    };

    // Links an item whose prev is the current last item.
    void Attach(Id id) {
        if (last_item != kNone) {
            item_pool[last_item].next = id;
        } else {
            first_item = id;
        }
        last_item = id;
    }

    void Detach(Id id) {
        Item& item = item_pool[id];
        if (item.prev != kNone) {
            item_pool[item.prev].next = item.next;
        } else {
            first_item = item.next;
        }
        if (item.next != kNone) {
            item_pool[item.next].prev = item.prev;
        } else {
            last_item = item.prev;
        }
        item.prev = kNone;
        item.next = kNone;
    }

    std::deque<Item> item_pool;
    std::deque<Id> free_items;
    Id first_item = kNone;
    Id last_item = kNone;
};

} // namespace Common
