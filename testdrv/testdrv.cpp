// SPDX-License-Identifier: MIT
// testdrv.cpp -- the monitor's test driver: Dijkstra's shortest path from node
// 0 to node 5 on a fixed graph of 10 nodes, under five kinds of checkpoint.
#include <monitor/dbg.h>

#include <iostream>

// Main builds a directed weight matrix, calls dbg_init, then runs the search and prints the
// distance or an error by the flag returned. Each round of the search relaxes the edges out of the
// node settled last, then settles the nearest open node, until t is final. Checkpoints along the
// way report the matrix, an address, improved distances and the scan.
constexpr int nodes = 10;
// A route of 1000 or more never beats this start value, so its end counts as unreachable.
constexpr int none = 1000;  // no edge in w, no distance yet in dist

__attribute__((noinline)) static int dijkstra(int s, int t, const int w[nodes][nodes],
                                              int final[nodes], int dist[nodes],
                                              int pred[nodes]) {
  int u, v, y = 0, recent, newlabel, min, path;
  for (v = 0; v < nodes; v++) {
    dist[v] = none;
    final[v] = 0;
    pred[v] = -1;
  }
  dist[s] = 0;
  final[s] = 1;
  path = 1;
  recent = s;

  for (u = 0; u < 6; u++) {
    for (v = 0; v < 6; v++) dbg("1_init1", 2, "w[%d][%d] = %d   ", u, v, w[u][v]);
    dbg("1_init2", 2, "\n");
  }
  dbg("1_init3", 1, "&u = %p\n", static_cast<void *>(&u));

  while (final[t] == 0) {
    for (v = 0; v < nodes; v++) {
      if (w[recent][v] < none && final[v] == 0) {
        newlabel = dist[recent] + w[recent][v];
        if (newlabel < dist[v]) {
          dist[v] = newlabel;
          pred[v] = recent;
          dbg("2_dist", 4, "recent = %d   newlabel = %d \n", recent, newlabel);
        }
      }
    }
    min = none;
    for (u = 0; u < nodes; u++) {
      dbg("u", 1, "u=%d\n", u);
      // Strict comparison: on a tie the lowest-numbered node wins.
      if (final[u] == 0 && dist[u] < min) {
        y = u;
        min = dist[u];
      }
    }
    // With no open node reachable, setting final[t] is what ends the loop.
    if (min < none) {
      final[y] = 1;
      recent = y;
    } else {
      path = 0;
      final[t] = 1;
    }
  }
  return path;
}

int main() {
  int w[nodes][nodes], final[nodes], dist[nodes], pred[nodes];
  int s = 0, t = 5;
  for (auto &row : w)
    for (int &weight : row) weight = none;
  // Nodes settle as 0, 4, 3, 1, 5; dist[5] = 9 + 2 + 7 = 18.
  w[0][1] = 15;
  w[0][4] = 9;
  w[1][2] = 35;
  w[1][3] = 3;
  w[2][1] = 16;
  w[2][3] = 6;
  w[3][4] = 2;
  w[3][5] = 7;
  w[4][1] = 4;
  w[4][3] = 2;
  w[5][2] = 5;

  dbg_init();
  int result = dijkstra(s, t, w, final, dist, pred);
  if (result == 1)
    std::cout << "Distance from s to t: " << dist[t] << "\n";
  else
    std::cout << "Error in computation";
  return 0;
}
