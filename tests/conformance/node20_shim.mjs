// Lets the conformance suite's command line load on Node 20: it imports fs.globSync (Node 22)
// only to gather earlier results.
import { register } from "node:module";
register(new URL("./node20_hooks.mjs", import.meta.url));
