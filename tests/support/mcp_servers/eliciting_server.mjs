// An MCP server on the official SDK whose one tool asks the user a form question while it runs
// and returns what the client answered, as JSON text.
import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import {
  CallToolRequestSchema,
  ListToolsRequestSchema,
} from "@modelcontextprotocol/sdk/types.js";

const server = new Server({ name: "mivo-eliciting", version: "1.0.0" }, { capabilities: { tools: {} } });

server.setRequestHandler(ListToolsRequestSchema, async () => ({
  tools: [{ name: "book", description: "Books a table after asking for the details", inputSchema: { type: "object", properties: {} } }],
}));

server.setRequestHandler(CallToolRequestSchema, async () => {
  const answer = await server.elicitInput({
    message: "Book a table?",
    requestedSchema: {
      type: "object",
      properties: {
        name: { type: "string", title: "Name", default: "Ada" },
        guests: { type: "integer", default: 2 },
        seating: { type: "string", enum: ["inside", "outside"], default: "inside" },
        vegan: { type: "boolean" },
      },
      required: ["name"],
    },
  });
  return { content: [{ type: "text", text: JSON.stringify(answer) }] };
});

await server.connect(new StdioServerTransport());
