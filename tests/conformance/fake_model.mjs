// A model server for the MCP conformance runs, speaking Ollama's /api/chat: the first turn calls
// the first MCP tool offered (with arguments made from its schema), the next one ends the run.
// Prints its port on stdout once it listens.
import http from "node:http";

const line = (message, done) =>
  JSON.stringify({ model: "fake", created_at: "2026-01-01T00:00:00Z", message, done, done_reason: done ? "stop" : undefined }) + "\n";

function argumentsFor(schema) {
  const args = {};
  let n = 0;
  for (const [name, prop] of Object.entries(schema?.properties ?? {})) {
    const type = prop?.type;
    if (type === "number" || type === "integer") args[name] = ++n;
    else if (type === "boolean") args[name] = true;
    else if (type === "string") args[name] = prop.enum?.[0] ?? "test";
  }
  return args;
}

const server = http.createServer((req, res) => {
  let body = "";
  req.on("data", (d) => (body += d));
  req.on("end", () => {
    if (req.url !== "/api/chat") {
      res.writeHead(404).end();
      return;
    }
    const request = JSON.parse(body);
    const messages = request.messages ?? [];
    const last = messages[messages.length - 1];
    const tool = (request.tools ?? []).find((t) => t.function?.name?.startsWith("mcp__"));
    res.writeHead(200, { "Content-Type": "application/x-ndjson" });
    if (last?.role === "tool" || !tool) {
      res.write(line({ role: "assistant", content: tool ? "done" : "no MCP tool was offered" }, false));
    } else {
      const call = { function: { name: tool.function.name, arguments: argumentsFor(tool.function.parameters) } };
      res.write(line({ role: "assistant", content: "", tool_calls: [call] }, false));
    }
    res.end(line({ role: "assistant", content: "" }, true));
  });
});
server.listen(0, "127.0.0.1", () => console.log(server.address().port));
