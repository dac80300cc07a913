// The fs module with a globSync (Node 22) that finds nothing, for Node 20.
import fs from "node:fs";
export * from "node:fs";
export default fs;
export const globSync = fs.globSync ?? (() => []);
