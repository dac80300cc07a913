// A small MCP server built on the official SDK, for two things the reference servers never do:
// a tool list given in several pages, and a tool list that changes while a client is connected.
import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import {
  CallToolRequestSchema,
  ListToolsRequestSchema,
} from "@modelcontextprotocol/sdk/types.js";

const tool = (name, description, readOnly) => ({
  name,
  description,
  inputSchema: { type: "object", properties: {} },
  annotations: { readOnlyHint: readOnly },
});

const tools = [];
for (let i = 1; i <= 5; i++) tools.push(tool(`page_tool_${i}`, `Tool ${i} of the paged list`, i % 2 === 1));
tools.push({
  name: "add_tool",
  description: "Adds a tool with the given name and tells the client that the list changed",
  inputSchema: { type: "object", properties: { name: { type: "string" } }, required: ["name"] },
});

const server = new Server(
  { name: "mivo-test", version: "1.0.0" },
  { capabilities: { tools: { listChanged: true } } },
);

const pageSize = 2;
server.setRequestHandler(ListToolsRequestSchema, async (request) => {
  const start = request.params?.cursor ? parseInt(request.params.cursor, 10) : 0;
  const page = tools.slice(start, start + pageSize);
  const end = start + pageSize;
  return end < tools.length ? { tools: page, nextCursor: String(end) } : { tools: page };
});

server.setRequestHandler(CallToolRequestSchema, async (request) => {
  const { name, arguments: args } = request.params;
  if (name === "add_tool") {
    tools.push(tool(args.name, "Added while connected", false));
    await server.sendToolListChanged();
    return { content: [{ type: "text", text: `added ${args.name}` }] };
  }
  return { content: [{ type: "text", text: `called ${name}` }] };
});

await server.connect(new StdioServerTransport());
