// The container test's dispatch command: Node.js, a JIT runtime, reads the dispatch JSON on
// standard input and writes one line naming its time, mode and nodes to standard output, which
// the service's journal keeps.
"use strict";
let input = "";
process.stdin.setEncoding("utf8");
process.stdin.on("data", (chunk) => (input += chunk));
process.stdin.on("end", () => {
  const dispatch = JSON.parse(input);
  console.log(`dispatched through node at ${Date.now()} ms: mode ${dispatch.mode}, nodes ${dispatch.node_ids.join(",")}`);
});
