const shim = new URL("./fs_with_globsync.mjs", import.meta.url).href;
export async function resolve(specifier, context, next) {
  if ((specifier === "fs" || specifier === "node:fs") && context.parentURL?.includes("/conformance/dist/")) {
    return { url: shim, shortCircuit: true };
  }
  return next(specifier, context);
}
