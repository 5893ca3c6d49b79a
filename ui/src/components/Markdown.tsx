import type { ReactNode } from 'react';
import { Lexer, type Token, type Tokens } from 'marked';
import { safeImage, safeLink } from '../frame/whatsNew';

// A strict Markdown renderer: a few elements only, raw HTML dropped, links opened by the owner
// (never by the page), images only from the bundled notes.
export function Markdown({ text, onOpenLink }: { text: string; onOpenLink: (url: string) => void }) {
  const inline = (tokens: Token[] | undefined): ReactNode[] => (tokens ?? []).map((t, i) => render(t, i));
  const render = (t: Token, key: number): ReactNode => {
    switch (t.type) {
      case 'heading': {
        const size = ['text-lg', 'text-base', 'text-sm'][Math.min(2, (t as Tokens.Heading).depth - 1)];
        return <h3 key={key} className={`font-semibold ${size}`}>{inline((t as Tokens.Heading).tokens)}</h3>;
      }
      case 'paragraph':
        return <p key={key}>{inline((t as Tokens.Paragraph).tokens)}</p>;
      case 'text': {
        const tt = t as Tokens.Text;
        return tt.tokens ? <span key={key}>{inline(tt.tokens)}</span> : tt.text;
      }
      case 'escape':
        return (t as Tokens.Escape).text;
      case 'strong':
        return <strong key={key}>{inline((t as Tokens.Strong).tokens)}</strong>;
      case 'em':
        return <em key={key}>{inline((t as Tokens.Em).tokens)}</em>;
      case 'del':
        return <span key={key}>{inline((t as Tokens.Del).tokens)}</span>;
      case 'codespan':
        return <code key={key}>{(t as Tokens.Codespan).text}</code>;
      case 'code': {
        const c = t as Tokens.Code;
        return c.lang ? (
          <pre key={key}>
            <code className={`language-${c.lang}`}>{c.text}</code>
          </pre>
        ) : (
          <code key={key}>{c.text}</code>
        );
      }
      case 'blockquote':
        return <blockquote key={key}>{(t as Tokens.Blockquote).tokens.map(render)}</blockquote>;
      case 'list': {
        const l = t as Tokens.List;
        const items = l.items.map((item, i) => <li key={i}>{item.tokens.map(render)}</li>);
        return l.ordered ? <ol key={key}>{items}</ol> : <ul key={key}>{items}</ul>;
      }
      case 'hr':
        return <hr key={key} />;
      case 'br':
        return <br key={key} />;
      case 'link': {
        const l = t as Tokens.Link;
        const href = safeLink(l.href);
        if (!href) return <span key={key}>{inline(l.tokens)}</span>;
        return (
          <a
            key={key}
            href={href}
            onClick={(e) => {
              e.preventDefault();
              onOpenLink(href);
            }}
          >
            {inline(l.tokens)}
          </a>
        );
      }
      case 'image': {
        const im = t as Tokens.Image;
        return safeImage(im.href) ? <img key={key} src={im.href} alt={im.text} loading="lazy" className="mx-auto block" /> : null;
      }
      default:
        // raw HTML, tables and anything else are not rendered
        return null;
    }
  };
  return <div className="markdown">{new Lexer().lex(text).map(render)}</div>;
}
