// A calculation whose result is queued and then finds the data database
// gone: its file put aside, a folder of its name in its place, as a disk
// lost while the consumer works. Back() puts the file back.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "cache/PostRing.h"
#include "db/quvdb.h"
#include "db/tesmoradb.h"

struct DataAway {
  static inline std::string file, aside;
  // The calculation FirstThenGo runs, and whether the database went.
  static inline int (*job)(tesmora* data, cashcnf* e, uint32_t t) = nullptr;
  static inline bool gone = false;

  static void Name(const std::string& dbFile) {
    file = dbFile;
    aside = file + ".aside";
  }
  // The main thread lets go of the data database, which then goes.
  static void Go(tesmora* data) {
    Quv.SetDB(nullptr);
    data->Close();
    if (rename(file.c_str(), aside.c_str()) != 0 || mkdir(file.c_str(), 0755) != 0)
      throw std::runtime_error("not put aside");
  }
  // A calculation seam: queues 4.5 for the job's time, then the database goes.
  static int QueueThenGo(tesmora* data, cashcnf* e, uint32_t t) {
    if (CurCashPost(kPostArchive | e->oid, t, 4.5, 0) != 1) throw std::runtime_error("not queued");
    Go(data);
    return 1;
  }
  // A calculation seam around `job`: the first job runs, then the database
  // goes; the later ones run as they are.
  static int FirstThenGo(tesmora* data, cashcnf* e, uint32_t t) {
    const int r = job(data, e, t);
    if (!gone) {
      gone = true;
      Go(data);
    }
    return r;
  }
  static bool Back() { return rmdir(file.c_str()) == 0 && rename(aside.c_str(), file.c_str()) == 0; }
};
