// The list of names a signal handler removes: one entry per armed file,
// several with tavelk-get -Z. The handler walks the list while the program
// may be changing it (on Windows it runs on a thread of its own), so entries
// are never freed, only marked unused and taken again, a name is changed only
// while its entry is unused, and a new entry is complete before it is linked
// in. The handler takes no lock; the program's own threads take one among
// themselves.
#pragma once

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

template <typename TChar>
class TPendingNames {
public:
    // Registers a name; returns its entry, for Remove.
    void* Add(const std::basic_string<TChar>& name)
    {
        std::lock_guard lock(FMutex);
        TEntry* entry = nullptr;
        for (TEntry* p = FList.load(); p && !entry; p = p->Next)
            if (!p->Used.load())
                entry = p;
        const bool fresh = entry == nullptr;
        if (fresh)
            entry = new TEntry; // never freed: a handler may be reading it
        if (entry->Room < name.size() + 1) {
            // The handler reads names of used entries only: this one is
            // unused. Its old text is kept all the same, in case a handler
            // still reads it.
            if (entry->Buffer)
                entry->Outgrown.push_back(std::move(entry->Buffer));
            entry->Room = std::max<size_t>(name.size() + 1, 256);
            entry->Buffer = std::make_unique<TChar[]>(entry->Room);
            entry->Name.store(entry->Buffer.get());
        }
        TChar* text = entry->Name.load();
        std::copy(name.begin(), name.end(), text);
        text[name.size()] = 0;
        entry->Used.store(true);
        if (fresh) {
            entry->Next = FList.load();
            FList.store(entry);
        }
        return entry;
    }

    void Remove(void* entry)
    {
        if (entry)
            static_cast<TEntry*>(entry)->Used.store(false);
    }

    // Calls f with every registered name; safe in a signal handler.
    template <typename TFunction>
    void ForEach(TFunction f) const
    {
        for (const TEntry* p = FList.load(); p; p = p->Next)
            if (p->Used.load())
                if (const TChar* name = p->Name.load())
                    f(name);
    }

private:
    struct TEntry {
        std::atomic<bool> Used{false};
        std::atomic<TChar*> Name{nullptr};
        TEntry* Next = nullptr;
        size_t Room = 0;
        std::unique_ptr<TChar[]> Buffer;              // what Name points at
        std::vector<std::unique_ptr<TChar[]>> Outgrown; // kept: a handler may still read one
    };

    std::atomic<TEntry*> FList{nullptr};
    std::mutex FMutex;
};
